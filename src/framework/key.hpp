#pragma once
// Key texts of the global-shortcut service: "alt+y", "Ctrl+Shift+KeyK", "super+F5", "alt+space".
// Modifiers: shift, ctrl/control, alt/option, super/cmd/meta/win (any case). The key: a W3C
// `code` ("KeyY", "Digit1", "Space", "F5", "ArrowUp"), or a letter, a digit or a common name
// ("space", "enter", "esc"), which is turned into its code.
#include <optional>
#include <string>
#include <string_view>

#include "platform/shortcuts.hpp"
#include "runtime/error.hpp"

namespace ulo::fw {

using platform::KeyChord;
using platform::KeyState;

ulo::Result<KeyChord> parse_key(std::string_view text);
// The text form: modifiers in the order shift, control, alt, super, then the code:
// "alt+KeyY", "shift+control+Space".
std::string key_text(const KeyChord& key);

}  // namespace ulo::fw
