#include "lib/core/mode.hpp"

#include <fstream>
#include <sstream>

#include "lib/core/emit.hpp"
#include "lib/base/settings.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

void set_mode(AppHandle& app, turn::Mode new_mode) {
  auto& s = app.state();
  set_mode(app, s.mode, std::move(new_mode));
}

void set_mode(AppHandle& app, const Guarded<turn::Mode>& current, turn::Mode new_mode) {
  // The lock is held from the comparison to the store, so two changes never interleave.
  bool changed = current.with([&](turn::Mode& mode) {
    if (new_mode == mode) return false;
    ulo::log::info(ulo::log::kCore, "mode {}", turn::debug_text(new_mode));
    emit_mode(app, new_mode);
    emit_line_only(app, "");
    if (new_mode.is(turn::ModeKind::Normal) || new_mode.is(turn::ModeKind::Dictate)) {
      (void)write_setting_file(mode_file_path(app), turn::mode_name(new_mode), "the mode");  // the mode still changes
    }
    mode = std::move(new_mode);
    return true;
  });
  if (!changed) return;
  auto& state = app.state();
  if (state.listen_switch && state.listen_switch->listening.load()) {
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
