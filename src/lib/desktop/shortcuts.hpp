#pragma once
// The six action keys on the system's shortcut service: registering them (each entry's error
// says why a key is not in force), moving one action to a new key, and the handler of every key
// event (the listen key presses, the history key opens the live view, the mode keys switch the
// mode, the gate keys answer what waits at the gate).
//
//   register_hotkeys(app, entries);                       // at start and after a capture
//   if (auto err = apply_hotkey(app, entries, false, Action::Dictate, key, KeySource::Custom)) ...
//   on_shortcut(app, chord, KeyState::Pressed);            // the service's handler; never waits
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/key.hpp"
#include "hotkeys/hotkeys.hpp"
#include "lib/app.hpp"
#include "lib/base/state.hpp"

namespace ulo_lib {

// The entry error when the system refuses a key.
inline constexpr std::string_view kKeyHeldElsewhereText =
    "Another program holds this key, so Tolvex never hears it. Choose another.";

// The one conversion between the hotkey model's key and the shortcut service's chord.
ulo::fw::KeyChord to_chord(const hotkeys::Key& key);
hotkeys::Key to_hotkey_key(const ulo::fw::KeyChord& chord);
// A key text in the model's grammar as the service's chord ("unknown key {}" when it names none).
ulo::Result<ulo::fw::KeyChord> chord_of_text(std::string_view text);

// Registers or unregisters one key through the application handle.
ulo::Result<void> register_key(AppHandle& app, const hotkeys::Key& key);
ulo::Result<void> unregister_key(AppHandle& app, const hotkeys::Key& key);

// Registers every entry's key where its own action holds it and sets every entry's error (none,
// `kKeyHeldElsewhereText`, or the `Taken` text). Unregisters nothing: run it while none of the
// entries' keys is registered.
void register_hotkeys(AppHandle& app, std::vector<HotkeyEntry>& entries);

// Moves `action` to `key` (validated by the caller). During a capture the new key is tested and
// let go again at once. None on success; else "Another program holds {label}, so Tolvex would
// never hear it. Choose another key." and the action keeps its old key.
std::optional<std::string> apply_hotkey(AppHandle& app, std::vector<HotkeyEntry>& entries, bool capturing,
                                        HotkeyAction action, const hotkeys::Key& key, HotkeySource source);

// One key event of the shortcut service (any thread). Only presses count; never waits for room
// on the main queue (a full queue drops the press).
void on_shortcut(const App& app, const ulo::fw::KeyChord& key, ulo::fw::KeyState state);

}  // namespace ulo_lib
