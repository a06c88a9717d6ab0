/*
 * Settles which key each action listens for when the user, the environment and the built-in table
 * may disagree. `candidate_keys` lists an action's usable keys in order of preference, and
 * `resolve_hotkeys` picks one for each action while steering around keys already claimed. The
 * resulting entries are what `action_holding`, `check_new_key`, `custom_key_map` and `hotkey_rows`
 * work from. Checking a key leaves the entries as they are: the caller gets the parsed key back
 * and has to apply it itself.
 */
#include "hotkeys/hotkeys.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib::hotkeys {
namespace {

struct ActionInfo {
  std::string_view name, label, log_name, env, default_key;
};
// Looked up by the enum's value, so the rows must stand in the order of `Action`:
// `Action::Dictate` is 2 and reads the third row.
constexpr std::array<ActionInfo, 6> kInfo{{
    {"listen", "Start or stop listening", "Listen", "TOLVEX_HOTKEY", "alt+space"},
    {"history", "Open the Live tab", "History", "TOLVEX_HISTORY_HOTKEY", "alt+shift+space"},
    {"dictate", "Dictation mode", "Dictate", "TOLVEX_DICTATE_HOTKEY", "alt+d"},
    {"record", "Record mode (a new note)", "Record", "TOLVEX_RECORD_HOTKEY", "alt+r"},
    {"meeting", "Meeting mode (record a meeting)", "Meeting", "TOLVEX_MEETING_HOTKEY", "alt+m"},
    {"normal", "Conversation mode", "Normal", "TOLVEX_NORMAL_HOTKEY", "alt+n"},
}};
// Compares the counts only; the order of the rows has to be kept by hand.
static_assert(kInfo.size() == kActions.size());

const ActionInfo& info(Action a) { return kInfo[static_cast<std::size_t>(a)]; }

bool is_f13_to_f24(const std::string& code) {
  if (code.size() != 3 || code[0] != 'F') return false;
  // Worked out before the characters are known to be digits, which does no harm because the return
  // below tests them too: "F13" gives 1 * 10 + 3 = 13, while "F1x" gives some number that is then
  // refused.
  int n = (code[1] - '0') * 10 + (code[2] - '0');
  return code[1] >= '0' && code[1] <= '9' && code[2] >= '0' && code[2] <= '9' && n >= 13 && n <= 24;
}

}  // namespace

std::string_view action_name(Action a) { return info(a).name; }
std::string_view action_label(Action a) { return info(a).label; }
std::string_view action_log_name(Action a) { return info(a).log_name; }
std::string_view action_env_var(Action a) { return info(a).env; }
std::string_view action_default_key(Action a) { return info(a).default_key; }

// Exact and case-sensitive: "listen" is found, the log name "Listen" is not.
std::optional<Action> parse_action_name(std::string_view name) {
  for (Action a : kActions)
    if (action_name(a) == name) return a;
  return std::nullopt;
}

std::optional<std::string> hotkey_env_lookup(std::string_view name) {
  // `getenv` needs a terminated string, which a `string_view` does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  if (!ulo::enc::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Strongest source first: custom, environment, default. A text that does not parse is passed over
// without a report, so an environment variable set to nothing counts as unset. The default is
// added in every case, so the list is never empty and callers may use `front()`.
std::vector<Candidate> candidate_keys(Action a, const CustomKeyMap& custom, const EnvLookup& env) {
  std::vector<Candidate> out;
  if (auto it = custom.find(a); it != custom.end())
    if (auto k = parse_key_text(it->second)) out.push_back({*k, KeySource::Custom});
  if (env)
    if (auto v = env(action_env_var(a)))
      if (auto k = parse_key_text(*v)) out.push_back({*k, KeySource::Environment});
  // The built-in defaults always parse.
  out.push_back({*parse_key_text(action_default_key(a)), KeySource::Default});
  return out;
}

std::vector<HotkeyEntry> resolve_hotkeys(const CustomKeyMap& custom, const EnvLookup& env) {
  // All custom keys are claimed before any action is resolved. Otherwise an early action such as
  // Listen could settle on a key that the user chose for a later one.
  std::vector<Key> taken;
  for (Action a : kActions)
    if (auto it = custom.find(a); it != custom.end())
      if (auto k = parse_key_text(it->second)) taken.push_back(*k);
  auto is_taken = [&](const Key& k) {
    for (const auto& t : taken)
      if (t == k) return true;
    return false;
  };
  std::vector<HotkeyEntry> entries;
  for (Action a : kActions) {
    auto cands = candidate_keys(a, custom, env);
    // The most preferred key stands when every candidate is taken: the action then shares a key
    // rather than having none, and `action_holding` decides who answers to it.
    const Candidate* chosen = &cands.front();
    // A custom key is not tested, since the first pass already put it in `taken` and it would be
    // refused on its own account.
    if (chosen->source != KeySource::Custom) {
      // With "alt+space" set for History in the environment and no custom keys, Listen has already
      // taken that key by default, so History moves on to its own default, "alt+shift+space".
      for (const auto& c : cands)
        if (!is_taken(c.key)) {
          chosen = &c;
          break;
        }
    }
    taken.push_back(chosen->key);
    entries.push_back(HotkeyEntry{std::nullopt, chosen->key, chosen->source, a});
  }
  return entries;
}

// A custom entry wins wherever it stands in the list; without one, the first entry with the key
// wins. If Dictate was given "alt+space" and Listen still shares it by default, Dictate holds it
// although Listen comes first.
std::optional<Action> action_holding(const std::vector<HotkeyEntry>& entries, const Key& key) {
  const HotkeyEntry* first_other = nullptr;
  for (const auto& e : entries) {
    if (!(e.key == key)) continue;
    if (e.source == KeySource::Custom) return e.action;
    if (!first_other) first_other = &e;
  }
  if (first_other) return first_other->action;
  return std::nullopt;
}

// For display only: `parse_key_text` does not read labels such as "Num 5" back. The modifiers come
// in a fixed order, whatever order the user typed.
std::string chord_label(const Key& key) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (key.has(kCtrl)) add("Ctrl");
  if (key.has(kAlt)) add("Alt");
  if (key.has(kShift)) add("Shift");
  if (key.has(kWin)) add("Win");
  std::string_view code = key.code;
  std::string part;
  // Strips the code's family prefix: "KeyD" shows as "D", "ArrowUp" as "Up", "NumpadAdd" as "Num
  // Add". Others, such as "Space" or "F13", show as they are.
  if (code.starts_with("Key")) part = code.substr(3);
  else if (code.starts_with("Digit")) part = code.substr(5);
  else if (code.starts_with("Arrow")) part = code.substr(5);
  else if (code.starts_with("Numpad")) part = fmt::format("Num {}", code.substr(6));
  else part = code;
  add(part);
  return out;
}

std::variant<Key, HotkeyError> check_new_key(const std::vector<HotkeyEntry>& entries, Action a, std::string_view text) {
  auto key = parse_key_text(text);
  if (!key) return HotkeyError{err::CannotListen{std::string(text)}};
  // Shift alone is not enough: "shift+a" is refused, while "f13" passes without any modifier.
  if (!key->has(kCtrl) && !key->has(kAlt) && !key->has(kWin) && !is_f13_to_f24(key->code))
    return HotkeyError{err::NeedsModifier{}};
  // Compared as parsed keys, so "ALT+Y" is caught as well. The constants are dereferenced
  // unchecked and must stay parseable.
  if (*key == *parse_key_text(kGateYesKey)) return HotkeyError{err::GateKey{"Alt+Y"}};
  if (*key == *parse_key_text(kGateNoKey)) return HotkeyError{err::GateKey{"Alt+C"}};
  auto holder = action_holding(entries, *key);
  // An action may be given the key it already holds. If it merely shares the key with a custom
  // entry of another action, that action is the holder and the key is refused.
  if (!holder || *holder == a) return *key;
  return HotkeyError{err::Taken{*holder}};
}

std::string hotkey_error_text(const HotkeyError& e) {
  // One overload for each alternative: a new kind of error does not compile until it has a text
  // here.
  struct V {
    std::string operator()(const err::CannotListen& c) const {
      return fmt::format("Tolvex cannot listen for {}.", c.text);
    }
    std::string operator()(const err::NeedsModifier&) const {
      return fmt::format("Hold Ctrl, Alt or {} with the key: on its own it would stop working everywhere else.", "Win");
    }
    std::string operator()(const err::Taken& t) const {
      return fmt::format("That key is already {}.", action_label(t.holder));
    }
    std::string operator()(const err::GateKey& g) const {
      return fmt::format("{} answers a send that waits.", g.label);
    }
  };
  return std::visit(V{}, e);
}

// Keeps only what the user chose, so the other actions go on following the environment and the
// defaults. Keys are rewritten in their normal form: "ctrl+alt+d" becomes "control+alt+KeyD",
// which parses to the same key.
CustomKeyMap custom_key_map(const std::vector<HotkeyEntry>& entries) {
  CustomKeyMap out;
  for (const auto& e : entries)
    if (e.source == KeySource::Custom) out[e.action] = key_text_form(e.key);
  return out;
}

std::vector<HotkeyRow> hotkey_rows(const std::vector<HotkeyEntry>& entries, const EnvLookup& env) {
  std::vector<HotkeyRow> rows;
  for (const auto& e : entries) {
    // Resolved with an empty custom map, this is the key the action prefers without the user's
    // choice: the environment's if usable, else the built-in one. Clashes with other actions are
    // not considered.
    auto plain = candidate_keys(e.action, {}, env);
    rows.push_back(HotkeyRow{std::string(action_name(e.action)), std::string(action_label(e.action)),
                             chord_label(e.key), chord_label(plain.front().key), e.source == KeySource::Custom,
                             e.error});
  }
  return rows;
}

nlohmann::ordered_json hotkey_rows_array(const std::vector<HotkeyRow>& rows) {
  auto arr = ulo::json::array();
  for (const auto& r : rows) {
    // An ordered object: the order of these assignments is the order in the output.
    auto o = ulo::json::object();
    o["action"] = r.action;
    o["label"] = r.label;
    o["text"] = r.text;
    o["default"] = r.default_label;
    o["custom"] = r.custom;
    // The member is written even without an error, as null, so each row has the same fields.
    if (r.error) o["error"] = *r.error;
    else o["error"] = nullptr;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string hotkey_rows_json(const std::vector<HotkeyRow>& rows) { return ulo::json::dump(hotkey_rows_array(rows)); }

}  // namespace ulo_lib::hotkeys
