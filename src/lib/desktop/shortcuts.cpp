#include "lib/desktop/shortcuts.hpp"

#include <fmt/format.h>

#include "lib/core/mode.hpp"
#include "lib/desktop/pages.hpp"
#include "runtime/async.hpp"
#include "runtime/encoding.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace hk = hotkeys;
namespace fw = ulo::fw;
namespace p = ulo::platform;
using ulo::log::kCore;

fw::KeyChord to_chord(const hk::Key& key) {
  fw::KeyChord c;
  if (key.has(hk::kShift)) c.mods |= p::kShift;
  if (key.has(hk::kCtrl)) c.mods |= p::kControl;
  if (key.has(hk::kAlt)) c.mods |= p::kAlt;
  if (key.has(hk::kWin)) c.mods |= p::kSuper;
  c.code = key.code;
  return c;
}

hk::Key to_hotkey_key(const fw::KeyChord& chord) {
  hk::Key k;
  if (chord.mods & p::kShift) k.mods |= hk::kShift;
  if (chord.mods & p::kControl) k.mods |= hk::kCtrl;
  if (chord.mods & p::kAlt) k.mods |= hk::kAlt;
  if (chord.mods & p::kSuper) k.mods |= hk::kWin;
  k.code = chord.code;
  return k;
}

ulo::Result<fw::KeyChord> chord_of_text(std::string_view text) {
  auto k = hk::parse_key_text(text);
  if (!k) return ulo::Error(fmt::format("unknown key {}", text));
  return to_chord(*k);
}

ulo::Result<void> register_key(AppHandle& app, const hk::Key& key) {
  return app.register_shortcut(hk::key_text_form(key));
}
ulo::Result<void> unregister_key(AppHandle& app, const hk::Key& key) {
  return app.unregister_shortcut(hk::key_text_form(key));
}

namespace {

std::string taken_text(HotkeyAction holder) { return hk::hotkey_error_text(hk::HotkeyError{hk::err::Taken{holder}}); }

HotkeyEntry* entry_of(std::vector<HotkeyEntry>& entries, HotkeyAction action) {
  for (auto& e : entries)
    if (e.action == action) return &e;
  return nullptr;
}

}  // namespace

void register_hotkeys(AppHandle& app, std::vector<HotkeyEntry>& entries) {
  for (auto& e : entries) {
    auto holder = hk::action_holding(entries, e.key);
    const auto key = hk::key_text_form(e.key);
    const auto name = hk::action_log_name(e.action);
    if (holder == e.action) {
      auto r = register_key(app, e.key);
      if (r) {
        e.error.reset();
      } else {
        ulo::log::error(kCore, "hotkey {} ({}) not registered: {}", key, name, r.error());
        e.error = std::string(kKeyHeldElsewhereText);
      }
    } else {
      // action_holding finds at least this entry, so a holder is always there.
      const auto other = holder ? *holder : e.action;
      ulo::log::error(kCore, "hotkey {} ({}) is {}'s too; not registered for {}", key, name, hk::action_log_name(other),
                      name);
      e.error = taken_text(other);
    }
  }
}

std::optional<std::string> apply_hotkey(AppHandle& app, std::vector<HotkeyEntry>& entries, bool capturing,
                                        HotkeyAction action, const hk::Key& key, HotkeySource source) {
  HotkeyEntry* entry = entry_of(entries, action);
  if (!entry) return std::string("no hotkey entry for that action");  // the six entries never change
  const HotkeyEntry old = *entry;
  const auto name = hk::action_log_name(action);

  const bool old_registered = !capturing && !old.error;
  if (old_registered) {
    if (auto r = unregister_key(app, old.key); !r)
      ulo::log::warn(kCore, "letting go of the hotkey {}: {}", hk::key_text_form(old.key), r.error());
  }

  auto r = register_key(app, key);
  if (r) {
    if (capturing) (void)unregister_key(app, key);  // taken only when the capture ends
    ulo::log::info(kCore, "hotkey {} is now {}", name, hk::key_text_form(key));
    *entry = HotkeyEntry{std::nullopt, key, source, action};
    if (!capturing) {
      for (auto& e : entries) {
        if (!e.error || hk::action_holding(entries, e.key) != e.action) continue;
        if (auto again = register_key(app, e.key)) {
          ulo::log::info(kCore, "hotkey {} is {}'s again", hk::key_text_form(e.key), hk::action_log_name(e.action));
          e.error.reset();
        } else {
          ulo::log::error(kCore, "hotkey {} ({}) not registered: {}", hk::key_text_form(e.key),
                          hk::action_log_name(e.action), again.error());
          e.error = std::string(kKeyHeldElsewhereText);
        }
      }
    }
    return std::nullopt;
  }

  ulo::log::error(kCore, "hotkey {} ({}) not registered: {}", hk::key_text_form(key), name, r.error());
  if (old_registered) {
    if (auto back = register_key(app, old.key); !back) {
      ulo::log::error(kCore, "hotkey {} ({}) not registered again: {}", hk::key_text_form(old.key), name, back.error());
      entry->error = std::string(kKeyHeldElsewhereText);
    }
  }
  return fmt::format("Another program holds {}, so Tolvex would never hear it. Choose another key.",
                     hk::chord_label(key));
}

void on_shortcut(const App& app, const fw::KeyChord& chord, fw::KeyState state) {
  if (state != fw::KeyState::Pressed || !app) return;
  auto& st = app->state();
  const hk::Key key = to_hotkey_key(chord);
  auto holder = st.keys.with([&](Keys& k) { return hk::action_holding(k.entries, key); });
  if (!holder) {
    auto is = [&](const std::string& text) {
      auto k = hk::parse_key_text(text);
      return k && *k == key;
    };
    const bool yes = is(st.gate_keys->yes_key);
    if (yes || is(st.gate_keys->no_key)) {
      ulo::log::info(kCore, "gate answer {} by the key {}", yes ? "send" : "cancel", hk::key_text_form(key));
      (void)st.msg_tx.try_send(turn::Msg{std::nullopt, turn::input::GateKeyPressed{yes}});
    }
    return;
  }
  switch (*holder) {
    case HotkeyAction::Listen:
      (void)st.msg_tx.try_send(turn::Msg{std::nullopt, turn::input::Press{}});
      break;
    case HotkeyAction::History:
      (void)st.tasks->spawn([a = app]() { return open_live_tab(a); });
      break;
    case HotkeyAction::Dictate:
      set_mode(*app, turn::Mode::dictate());
      break;
    case HotkeyAction::Record:
      set_mode(*app, turn::Mode::record(ulo::enc::uuid_v4()));
      break;
    case HotkeyAction::Meeting:
      set_mode(*app, turn::Mode::meeting());
      break;
    case HotkeyAction::Normal:
      set_mode(*app, turn::Mode::normal());
      break;
  }
}

}  // namespace ulo_lib
