// Key texts of the global-shortcut service.
#include "framework/key.hpp"

#include <cctype>
#include <map>

#include "runtime/ascii.hpp"

namespace ulo::fw {

namespace {
using enc::ascii_lower;
// Turns shortcut texts into a `KeyChord` and back. `parse_key` cuts the text at each '+', collects
// modifiers as bits and passes the one remaining part to `code_of`, which finds its code by table,
// then by pattern. `key_text` writes the chord in one fixed order, so texts that differ in case,
// aliases or modifier order come out the same: "Option+SHIFT+y" and "shift+alt+KeyY" both give
// "shift+alt+KeyY". Codes are matched in lower case and are accepted as input themselves, so the
// output of `key_text` for a parsed chord parses back to the same chord.
std::optional<std::string> code_of(std::string_view k) {
  static const std::map<std::string, std::string> names = {
      {"space", "Space"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"tab", "Tab"},
      {"backspace", "Backspace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "PageUp"},
      {"pagedown", "PageDown"},
      {"up", "ArrowUp"},
      {"down", "ArrowDown"},
      {"left", "ArrowLeft"},
      {"right", "ArrowRight"},
      {"arrowup", "ArrowUp"},
      {"arrowdown", "ArrowDown"},
      {"arrowleft", "ArrowLeft"},
      {"arrowright", "ArrowRight"},
      {"minus", "Minus"},
      {"-", "Minus"},
      {"equal", "Equal"},
      {"=", "Equal"},
      {"comma", "Comma"},
      {",", "Comma"},
      {"period", "Period"},
      {".", "Period"},
      {"slash", "Slash"},
      {"/", "Slash"},
      {"semicolon", "Semicolon"},
      {";", "Semicolon"},
      {"quote", "Quote"},
      {"'", "Quote"},
      {"backquote", "Backquote"},
      {"`", "Backquote"},
      {"backslash", "Backslash"},
      {"\\", "Backslash"},
      {"bracketleft", "BracketLeft"},
      {"[", "BracketLeft"},
      {"bracketright", "BracketRight"},
      {"]", "BracketRight"},
      {"printscreen", "PrintScreen"},
      {"scrolllock", "ScrollLock"},
      {"pause", "Pause"},
      {"capslock", "CapsLock"},
      {"contextmenu", "ContextMenu"},
  };
  // The table's keys are all lower case, so a new entry must be too or it is never found.
  std::string l = ascii_lower(k);
  if (auto it = names.find(l); it != names.end()) return it->second;
  // A lone "f" is taken here as KeyF; the function-key branch below needs at least one digit after
  // it.
  if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z') return std::string("Key") + static_cast<char>(l[0] - 'a' + 'A');
  if (l.size() == 1 && l[0] >= '0' && l[0] <= '9') return std::string("Digit") + l[0];
  // Takes a code already in full form: "keyk" has four characters and gives "KeyK".
  if (l.size() == 4 && l.starts_with("key") && std::isalpha(static_cast<unsigned char>(l[3])))
    return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(l[3])));
  if (l.size() == 6 && l.starts_with("digit") && std::isdigit(static_cast<unsigned char>(l[5])))
    return std::string("Digit") + l[5];
  if (l.size() == 7 && l.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(l[6])))
    return std::string("Numpad") + l[6];
  // One or two digits after the 'f': "f5" gives n = 5 and "F5", "f12" gives 1, then 1 * 10 + 2 =
  // 12. "f0" and "f25" fall outside 1 to 24 and have no code. The number is written out afresh, so
  // "f05" also becomes "F5".
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return std::nullopt;
      n = n * 10 + (l[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}
}  // namespace

ulo::Result<KeyChord> parse_key(std::string_view text) {
  KeyChord k;
  std::optional<std::string> code;
  std::size_t start = 0;
  if (text.empty()) return ulo::Error("empty key");
  // `<=` lets a text ending in '+' run once more with an empty part: "alt+" has size 4 and start
  // reaches 4, so it is refused as an invalid key and not read as "alt".
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    // A trailing "+" after a separator is the plus key itself, which has no code of its own here.
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // Spaces around a part are dropped, so "ctrl + k" works; tabs are not.
    std::string l = ascii_lower(part);
    while (!l.empty() && l.back() == ' ') l.pop_back();
    while (!l.empty() && l.front() == ' ') l.erase(l.begin());
    if (l.empty()) return ulo::Error("invalid key " + std::string(text));
    // Modifiers are or-ed in, so repeating one changes nothing, and they may also stand after the
    // key: "k+ctrl" equals "ctrl+k".
    if (l == "shift") k.mods |= platform::kShift;
    else if (l == "ctrl" || l == "control") k.mods |= platform::kControl;
    else if (l == "alt" || l == "option") k.mods |= platform::kAlt;
    else if (l == "super" || l == "cmd" || l == "command" || l == "meta" || l == "win") k.mods |= platform::kSuper;
    else {
      // Only one part may be a key: "a+b" fails at "b".
      if (code) return ulo::Error("more than one key in " + std::string(text));
      code = code_of(l);
      if (!code) return ulo::Error("unknown key " + std::string(part));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone, as in "ctrl+shift", are no chord.
  if (!code) return ulo::Error("no key in " + std::string(text));
  k.code = *code;
  return k;
}

// The code is appended as it stands, without a check.
std::string key_text(const KeyChord& key) {
  std::string s;
  if (key.mods & platform::kShift) s += "shift+";
  if (key.mods & platform::kControl) s += "control+";
  if (key.mods & platform::kAlt) s += "alt+";
  if (key.mods & platform::kSuper) s += "super+";
  return s + key.code;
}

}  // namespace ulo::fw
