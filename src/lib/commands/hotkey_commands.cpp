/*
 * Reads and changes the keys of the actions, and lets go of them for a while so that a page can
 * capture key presses. The shared state is the `Keys` cell: the entries, the id of the running
 * capture and the counter that ids come from. A change goes from a snapshot through a check to
 * `apply_hotkey`, then into the cell, and last to the event and the file. A capture starts by
 * taking an id, unregisters the keys and sets a time-out; ending it registers them again.
 */
#include "lib/commands/hotkey_commands.hpp"
#include "lib/commands/keys.hpp"

#include "framework/application.hpp"
#include "hotkeys/hotkeys_file.hpp"
#include "lib/desktop/desktop.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace hk = hotkeys;
using ulo::log::kCore;

// Both members are copied under one hold of the lock, so the entries and the capture belong to the
// same moment.
KeysSnapshot keys_snapshot(const Guarded<Keys>& keys) {
  return keys.with([](Keys& k) { return KeysSnapshot{k.entries, k.capture}; });
}

void store_hotkey_entries(Guarded<Keys>& keys, std::vector<HotkeyEntry> entries) {
  keys.with([&](Keys& k) { k.entries = std::move(entries); });
}

namespace {

void store_entries(AppHandle& app, std::vector<HotkeyEntry> entries) {
  store_hotkey_entries(app.state().keys, std::move(entries));
}

std::vector<hk::HotkeyRow> rows_of(const std::vector<HotkeyEntry>& entries) {
  return hk::hotkey_rows(entries, hk::hotkey_env_lookup);
}

// The changed entries saved and answered: the rows, or the save's error (the change stands).
Answer<std::vector<hk::HotkeyRow>> keep(AppHandle& app, const std::vector<HotkeyEntry>& entries) {
  if (auto err = hk::save_hotkeys_file(app.app_dir(), hk::custom_key_map(entries))) return *err;
  return rows_of(entries);
}

}  // namespace

std::vector<hk::HotkeyRow> hotkeys_get(AppHandle& app) {
  return app.state().keys.with([](Keys& k) { return rows_of(k.entries); });
}

Answer<std::vector<hk::HotkeyRow>> hotkeys_set(AppHandle& app, HotkeyAction action, const std::string& key_text) {
  auto snap = keys_snapshot(app.state().keys);
  const bool capturing = snap.capture.has_value();
  // Checked against the snapshot before anything is changed: a refusal leaves the cell, the
  // registered keys and the file as they were.
  auto checked = hk::check_new_key(snap.entries, action, key_text);
  if (auto* refusal = std::get_if<hk::HotkeyError>(&checked)) return hk::hotkey_error_text(*refusal);
  const hk::Key key = std::get<hk::Key>(checked);
  auto moved = apply_hotkey(app, snap.entries, capturing, action, key, HotkeySource::Custom);
  // Stored before `moved` is looked at, so what the entries hold after the attempt is kept even
  // when it failed. Only a success goes on to the event and the file.
  store_entries(app, snap.entries);
  if (moved) return *moved;
  hotkeys_changed_event(app, snap.entries, action, false);
  return keep(app, snap.entries);
}

Answer<std::vector<hk::HotkeyRow>> hotkeys_reset(AppHandle& app, HotkeyAction action) {
  auto snap = keys_snapshot(app.state().keys);
  const bool capturing = snap.capture.has_value();
  auto custom = hk::custom_key_map(snap.entries);
  // With its own custom key taken out, the action's first candidate is the key it falls back to;
  // the other actions' custom keys stay in the map.
  custom.erase(action);
  const hk::Candidate first = hk::candidate_keys(action, custom, hk::hotkey_env_lookup).front();
  // Only another action's hold on the key is a refusal. An action that already sits on its
  // fallback key passes and is applied again.
  if (auto holder = hk::action_holding(snap.entries, first.key); holder && *holder != action)
    return hk::hotkey_error_text(hk::HotkeyError{hk::err::Taken{*holder}});
  auto moved = apply_hotkey(app, snap.entries, capturing, action, first.key, first.source);
  store_entries(app, snap.entries);
  if (moved) return *moved;
  hotkeys_changed_event(app, snap.entries, action, true);
  return keep(app, snap.entries);
}

void hotkeys_capture(const App& app, bool on) {
  if (!on) {
    end_hotkey_capture(*app);
    return;
  }
  // The test and the claim share one hold of the lock, so two starts cannot both begin a capture.
  // The entries are copied out to let the unregistering run without the lock.
  auto started =
      app->state().keys.with([](Keys& k) -> std::optional<std::pair<std::uint64_t, std::vector<HotkeyEntry>>> {
        if (k.capture) return std::nullopt;  // the running capture and its time-out stay
        // The counter goes up first and its new value is the id: from 4 the capture gets 5. A late
        // time-out of capture 4 then no longer matches.
        k.capture = ++k.next_capture;
        return std::pair{*k.capture, k.entries};
      });
  if (!started) return;
  for (const auto& e : started->second) {
    if (e.error) continue;  // never registered
    // A key that cannot be let go is logged and the loop goes on; the capture keeps running with
    // the others released.
    if (auto r = unregister_key(*app, e.key); !r)
      ulo::log::warn(kCore, "letting go of the hotkey {}: {}", hk::key_text_form(e.key), r.error());
  }
  end_capture_later(app, started->first);
}

void hotkeys_changed_event(AppHandle& app, const std::vector<HotkeyEntry>& entries, HotkeyAction action, bool reset) {
  // The first entry of the action gives the label; without such an entry no event is sent.
  for (const auto& e : entries) {
    if (e.action != action) continue;
    nlohmann::json props = {
        {"action", std::string(hk::action_name(action))}, {"key", hk::chord_label(e.key)}, {"reset", reset}};
    (void)app.capture("hotkeys changed", std::move(props));
    return;
  }
}

void end_hotkey_capture(AppHandle& app) {
  auto snap = keys_snapshot(app.state().keys);
  if (!snap.capture) return;
  // Registering runs on the copy, outside the lock. The entries and the cleared capture are then
  // stored together, so a reader does not see one without the other.
  register_hotkeys(app, snap.entries);
  app.state().keys.with([&](Keys& k) {
    k.entries = std::move(snap.entries);
    k.capture.reset();
  });
}

void end_capture_if_current(AppHandle& app, std::uint64_t id) {
  // An empty optional equals no id, so this is false too when no capture runs.
  const bool current = app.state().keys.with([&](Keys& k) { return k.capture == id; });
  if (!current) return;  // ended, and maybe a newer capture runs with its own time-out
  ulo::log::warn(kCore, "the hotkey capture was never ended; taking the keys back");
  end_hotkey_capture(app);
}

void end_capture_later(const App& app, std::uint64_t id) {
  (void)app->state().tasks->spawn([app, id]() -> ulo::rt::Task<void> {
    // The program's end ends the wait: its keys are let go with it.
    auto wait = ulo::rt::until_stopped(ulo::rt::sleep_for(kHotkeyCaptureTimeout), ulo::rt::stop_signal());
    if (!co_await wait) co_return;
    // The job holds its own copies of the handle and the id, so it does not lean on this
    // coroutine's frame.
    auto job = [app, id] { end_capture_if_current(*app, id); };
    // The running program hands it to the window loop's thread; a handle without one runs it here.
    if (desktop_of(app)) ulo::fw::run_on_main(job);
    else job();
  });
}

}  // namespace ulo_lib
