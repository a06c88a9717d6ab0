#include "lib/core/mode.hpp"

#include "lib/core/emit.hpp"
#include "hotkeys/settings_files.hpp"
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
  // Read like the other settings files: missing, unreadable or not UTF-8 text gives none.
  auto text = read_setting_text(*path);
  if (!text) return std::nullopt;
  return settings_files::read_mode_is_dictate(text) ? turn::Mode::dictate() : turn::Mode::normal();
}

}  // namespace ulo_lib
