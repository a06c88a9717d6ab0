#pragma once
// The hotkey commands of the pages window and the hotkey capture: while a capture runs the
// action keys are let go, so the page itself sees the keys that the user presses; it ends when
// the page says so or 20 s after it began.
//
//   auto rows = hotkeys_set(app, Action::Dictate, "ctrl+alt+d");   // rows, or the error text
//   hotkeys_capture(app, true);  ...  hotkeys_capture(app, false);
//
// Each command takes a copy of the entries under the `Keys` lock, works on it without the lock
// (validation, the shortcut service, the file) and stores the whole list back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hotkeys/hotkeys.hpp"
#include "lib/app.hpp"
#include "lib/base/state.hpp"

namespace ulo_lib {

// A command's value, or its error text.
template <class T>
using Answer = std::variant<T, std::string>;

inline constexpr std::chrono::seconds kHotkeyCaptureTimeout{20};

struct KeysSnapshot {
  std::vector<HotkeyEntry> entries;
  std::optional<std::uint64_t> capture;
};
KeysSnapshot keys_snapshot(const Guarded<Keys>& keys);

// The rows of the entries with the process environment.
std::vector<hotkeys::HotkeyRow> hotkeys_get(AppHandle& app);
Answer<std::vector<hotkeys::HotkeyRow>> hotkeys_set(AppHandle& app, HotkeyAction action, const std::string& key_text);
Answer<std::vector<hotkeys::HotkeyRow>> hotkeys_reset(AppHandle& app, HotkeyAction action);
void hotkeys_capture(const App& app, bool on);

// Sends "hotkeys changed" {action, key (label), reset}; does not wait for it.
void hotkeys_changed_event(AppHandle& app, const std::vector<HotkeyEntry>& entries, HotkeyAction action, bool reset);
// Ends the running capture, if any: registers the entries again and clears the capture.
void end_hotkey_capture(AppHandle& app);
// The time-out's job: ends the capture only when `id` is still the running one.
void end_capture_if_current(AppHandle& app, std::uint64_t id);
// The capture's time-out: after 20 s hands `end_capture_if_current` to the window loop's thread.
// A task of the program's group, whose stop ends the wait.
void end_capture_later(const App& app, std::uint64_t id);

}  // namespace ulo_lib
