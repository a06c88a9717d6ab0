#pragma once
// A system-wide key combination as the shortcut service models it: a set of modifiers and one
// physical key named by its W3C UI Events `code` value ("KeyD", "Digit1", "Space", "F13", ...).
//
//   auto k = parse_key_text("Alt+d");   // Key{Alt, "KeyD"}
//   key_text_form(*k);                  // "alt+KeyD"
//
// Two keys are the same key when their modifiers and codes are equal; `id` is derived from both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulo_lib::hotkeys {

enum Modifier : std::uint8_t { kShift = 1, kCtrl = 2, kAlt = 4, kWin = 8 };

struct Key {
  std::uint8_t mods = 0;  // Modifier bits
  std::string code;       // the W3C `code` value

  bool has(Modifier m) const { return (mods & m) != 0; }
  // A number derived from the modifiers and the code: equal keys have equal ids.
  std::uint32_t id() const;
  friend bool operator==(const Key& a, const Key& b) { return a.mods == b.mods && a.code == b.code; }
};

// Reads a key text: tokens joined by "+", case ignored; any number of modifier tokens ("alt",
// "shift", "ctrl" or "control", "super") and exactly one key token (one letter, digit or
// punctuation character, a named key such as "space", or a `code` value such as "KeyD" or "F13").
// None when the text names no key.
std::optional<Key> parse_key_text(std::string_view text);

// The key's text form: "shift+", "control+", "alt+", "super+" for the set modifiers, in that
// order, then the code ("shift+alt+Space").
std::string key_text_form(const Key& key);

// The canonical `code` for one key token (any case), or none: "d" -> "KeyD", "space" -> "Space",
// "numpad5" -> "Numpad5", "/" -> "Slash".
std::optional<std::string> key_code_of_token(std::string_view token);

}  // namespace ulo_lib::hotkeys
