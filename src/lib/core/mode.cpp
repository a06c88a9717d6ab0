#include "lib/core/mode.hpp"

#include <fstream>
#include <sstream>

#include "lib/core/emit.hpp"
#include "lib/base/settings.hpp"
#include "runtime/log.hpp"
#include "runtime/overloaded.hpp"

namespace ulo_lib {

void set_mode(AppHandle& app, turn::Mode new_mode) {
  auto& s = app.state();
  set_mode(app, s.mode, std::move(new_mode));
}

std::vector<turn::ModeEffect> apply_mode_rule(AppHandle& app, const Guarded<turn::Mode>& current,
                                              const std::function<std::vector<turn::ModeEffect>(const turn::Mode&)>& rule) {
  std::vector<turn::ModeEffect> after;
  // The lock is held from the comparison to the store, so two changes never interleave.
  current.with([&](turn::Mode& mode) {
    for (auto& e : rule(mode)) {
      std::visit(ulo::rt::overloaded{
                     [&](turn::mfx::Log& l) { ulo::log::info(ulo::log::kCore, "{}", l.text); },
                     [&](turn::mfx::EmitMode& m) { emit_mode(app, m.mode); },
                     [&](turn::mfx::ClearLine&) { emit_line_only(app, ""); },
                     [&](turn::mfx::KeepMode& k) {
                       // The mode still changes when the file cannot be written.
                       (void)write_setting_file(mode_file_path(app), turn::mode_name(k.mode), "the mode");
                     },
                     [&](turn::mfx::Store& st) { mode = std::move(st.mode); },
                     [&](turn::mfx::Relisten& r) { after.emplace_back(r); },
                     [&](turn::mfx::Press& p) { after.emplace_back(p); },
                 },
                 e);
    }
  });
  return after;
}

void set_mode(AppHandle& app, const Guarded<turn::Mode>& current, turn::Mode new_mode) {
  auto& state = app.state();
  auto after = apply_mode_rule(app, current, [&](const turn::Mode& mode) {
    bool listening = state.listen_switch && state.listen_switch->listening.load();
    return turn::mode_change(mode, std::move(new_mode), listening);
  });
  for (auto& e : after) {
    if (!std::holds_alternative<turn::mfx::Relisten>(e)) continue;
    state.listen_switch->relisten.store(true);
    (void)state.msg_tx.try_send(turn::msg(turn::ev::Press{}));  // a full queue drops it
  }
}

std::optional<turn::Mode> load_mode(AppHandle& app) {
  auto path = mode_file_path(app);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b) == "dictate" ? turn::Mode::dictate() : turn::Mode::normal();
}

}  // namespace ulo_lib
