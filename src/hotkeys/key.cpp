/*
 * Converts between key texts and `Key`, a set of modifier bits with one key code. `parse_key_text`
 * splits the text at each "+" and passes whatever is no modifier to `key_code_of_token`, which
 * returns the one spelling that `all_codes` lists. That single spelling is what lets `Key::id`
 * find a parsed code by exact comparison. `key_text_form` goes the other way, and its text parses
 * back to the same key.
 */
#include "hotkeys/key.hpp"

#include <array>
#include <vector>

#include "runtime/ascii.hpp"

namespace ulo_lib::hotkeys {
namespace {

using ulo::enc::ascii_lower;

// Every code a key may have, in a fixed order: the id uses the position.
const std::vector<std::string>& all_codes() {
  // Built once, at the first call. New codes belong at the end: one put in the middle shifts the
  // ids of all that follow. The letters take positions 0 to 25, the digits 26 to 35 and F1 to F24
  // 36 to 59.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (char c = 'A'; c <= 'Z'; ++c) v.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) v.push_back("F" + std::to_string(i));
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Numpad") + c);
    for (const char* n : {"NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal",
                          "NumpadEnter", "NumpadEqual", "NumpadComma"})
      v.emplace_back(n);
    for (const char* n : {"Space",
                          "Enter",
                          "Tab",
                          "Escape",
                          "Backspace",
                          "Delete",
                          "Insert",
                          "Home",
                          "End",
                          "PageUp",
                          "PageDown",
                          "ArrowUp",
                          "ArrowDown",
                          "ArrowLeft",
                          "ArrowRight",
                          "Backquote",
                          "Minus",
                          "Equal",
                          "BracketLeft",
                          "BracketRight",
                          "Backslash",
                          "Semicolon",
                          "Quote",
                          "Comma",
                          "Period",
                          "Slash",
                          "CapsLock",
                          "NumLock",
                          "ScrollLock",
                          "PrintScreen",
                          "Pause",
                          "ContextMenu",
                          "IntlBackslash",
                          "AudioVolumeUp",
                          "AudioVolumeDown",
                          "AudioVolumeMute",
                          "MediaPlayPause",
                          "MediaTrackNext",
                          "MediaTrackPrevious",
                          "MediaStop"})
      v.emplace_back(n);
    return v;
  }();
  return codes;
}

struct Alias {
  const char* token;  // lower case
  const char* code;
};
// Tokens must be lower case, since they are compared with lowered input, and each code must be
// spelled as in `all_codes`, or `Key::id` would not find it. "plus" stands for the "=" key because
// a "+" in the text is read as a separator.
constexpr std::array kAliases{
    Alias{"space", "Space"},
    Alias{"enter", "Enter"},
    Alias{"return", "Enter"},
    Alias{"tab", "Tab"},
    Alias{"escape", "Escape"},
    Alias{"esc", "Escape"},
    Alias{"backspace", "Backspace"},
    Alias{"delete", "Delete"},
    Alias{"del", "Delete"},
    Alias{"insert", "Insert"},
    Alias{"home", "Home"},
    Alias{"end", "End"},
    Alias{"pageup", "PageUp"},
    Alias{"pagedown", "PageDown"},
    Alias{"up", "ArrowUp"},
    Alias{"down", "ArrowDown"},
    Alias{"left", "ArrowLeft"},
    Alias{"right", "ArrowRight"},
    Alias{"`", "Backquote"},
    Alias{"-", "Minus"},
    Alias{"=", "Equal"},
    Alias{"[", "BracketLeft"},
    Alias{"]", "BracketRight"},
    Alias{"\\", "Backslash"},
    Alias{";", "Semicolon"},
    Alias{"'", "Quote"},
    Alias{",", "Comma"},
    Alias{".", "Period"},
    Alias{"/", "Slash"},
    Alias{"plus", "Equal"},
    Alias{"minus", "Minus"},
    Alias{"comma", "Comma"},
    Alias{"period", "Period"},
};

}  // namespace

// Tries single letters and digits, then the aliases, then the full code names, all without regard
// to case: "d", "D" and "keyd" each give "KeyD". The result has the listed spelling, not the
// caller's.
std::optional<std::string> key_code_of_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string low = ascii_lower(token);
  if (low.size() == 1) {
    char c = low[0];
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(std::toupper(c));
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
  }
  for (const auto& a : kAliases)
    if (low == a.token) return std::string(a.code);
  for (const auto& code : all_codes())
    if (low == ascii_lower(code)) return code;
  return std::nullopt;
}

// Modifiers may come in any order, even after the key, and repeating one changes nothing. Spaces
// are not trimmed, so "alt + d" is refused. For "ctrl+alt+d" the tokens start at 0, 5 and 9.
std::optional<Key> parse_key_text(std::string_view text) {
  Key key;
  bool have_code = false;
  std::size_t start = 0;
  // "<=" rather than "<" so that an empty text, or one ending in "+", still makes a pass with an
  // empty token and is refused there: "alt+" comes back with start 4 and size 4.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view tok = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // A "+" key itself ("alt++") leaves an empty token followed by nothing: not supported.
    if (tok.empty()) return std::nullopt;
    std::string low = ascii_lower(tok);
    if (low == "alt") {
      key.mods |= kAlt;
    } else if (low == "shift") {
      key.mods |= kShift;
    } else if (low == "ctrl" || low == "control") {
      key.mods |= kCtrl;
    } else if (low == "super") {
      key.mods |= kWin;
    } else {
      // Only one key besides the modifiers: "a+b" is refused.
      if (have_code) return std::nullopt;
      auto code = key_code_of_token(tok);
      if (!code) return std::nullopt;
      key.code = std::move(*code);
      have_code = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone, such as "ctrl+alt", make no key.
  if (!have_code) return std::nullopt;
  return key;
}

// The fixed order gives equal keys equal texts. The words differ from those of `chord_label` and
// must remain ones that `parse_key_text` accepts.
std::string key_text_form(const Key& key) {
  std::string out;
  if (key.has(kShift)) out += "shift+";
  if (key.has(kCtrl)) out += "control+";
  if (key.has(kAlt)) out += "alt+";
  if (key.has(kWin)) out += "super+";
  out += key.code;
  return out;
}

std::uint32_t Key::id() const {
  const auto& codes = all_codes();
  // Stands for a code that is not in the list; the list is far shorter, so no real position
  // reaches it. Unlisted codes with the same modifiers share one id.
  std::uint32_t index = 0xFFFF;
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == code) {
      index = static_cast<std::uint32_t>(i);
      break;
    }
  // Modifiers go in the upper 16 bits and the position in the lower 16, so neither disturbs the
  // other: Alt+D is `kAlt` shifted up, with 3 below it.
  return (static_cast<std::uint32_t>(mods) << 16) | index;
}

}  // namespace ulo_lib::hotkeys
