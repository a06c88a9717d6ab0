#pragma once
// The six action hotkeys: their names and labels, where each key comes from (the user's choice,
// an environment variable, or the built-in default), resolution into one entry per action, the
// rule for which action holds a key that several entries share, and the check of a new key.
//
//   auto entries = resolve_hotkeys(custom_map, hotkey_env_lookup);
//   auto checked = check_new_key(entries, Action::Dictate, "ctrl+alt+d");
//   if (auto* err = std::get_if<HotkeyError>(&checked)) show(hotkey_error_text(*err));
//
// Everything here is pure: nothing touches the system's shortcut registrations.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotkeys/key.hpp"

namespace ulo_lib::hotkeys {

// In resolution order (also the order of the entries, the file's map and the holder rule's ties).
enum class Action { Listen, History, Dictate, Record, Meeting, Normal };
inline constexpr std::array<Action, 6> kActions{Action::Listen, Action::History, Action::Dictate,
                                                Action::Record, Action::Meeting, Action::Normal};

enum class KeySource { Custom, Environment, Default };

struct HotkeyEntry {
  std::optional<std::string> error;  // none while registered (or not tried yet)
  Key key;
  KeySource source = KeySource::Default;
  Action action = Action::Listen;
  friend bool operator==(const HotkeyEntry&, const HotkeyEntry&) = default;
};

// The user's choices, ordered by action: action -> key text.
using CustomKeyMap = std::map<Action, std::string>;

// Gives an environment variable's value; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct Candidate {
  Key key;
  KeySource source;
};

namespace err {
struct CannotListen {
  std::string text;  // as the user gave it
};
struct NeedsModifier {};
struct Taken {
  Action holder;
};
struct GateKey {
  std::string label;  // "Alt+Y" or "Alt+C"
};
}  // namespace err
using HotkeyError = std::variant<err::CannotListen, err::NeedsModifier, err::Taken, err::GateKey>;

struct HotkeyRow {
  std::string action;
  std::string label;
  std::string text;
  std::string default_label;  // the row's "default"
  bool custom = false;
  std::optional<std::string> error;
};

inline constexpr std::string_view kGateYesKey = "alt+y";
inline constexpr std::string_view kGateNoKey = "alt+c";

std::string_view action_name(Action a);  // "listen", ...
std::optional<Action> parse_action_name(std::string_view name);
std::string_view action_label(Action a);        // "Start or stop listening", ...
std::string_view action_log_name(Action a);     // "Listen", ...
std::string_view action_env_var(Action a);      // "TOLVEX_HOTKEY", ...
std::string_view action_default_key(Action a);  // "alt+space", ...

// The process environment; none when unset or not valid UTF-8.
std::optional<std::string> hotkey_env_lookup(std::string_view name);

std::vector<Candidate> candidate_keys(Action a, const CustomKeyMap& custom, const EnvLookup& env);
std::vector<HotkeyEntry> resolve_hotkeys(const CustomKeyMap& custom, const EnvLookup& env);
std::optional<Action> action_holding(const std::vector<HotkeyEntry>& entries, const Key& key);
std::string chord_label(const Key& key);
std::variant<Key, HotkeyError> check_new_key(const std::vector<HotkeyEntry>& entries, Action a, std::string_view text);
std::string hotkey_error_text(const HotkeyError& e);
CustomKeyMap custom_key_map(const std::vector<HotkeyEntry>& entries);
std::vector<HotkeyRow> hotkey_rows(const std::vector<HotkeyEntry>& entries, const EnvLookup& env);
// The rows as the hotkey commands answer them: a JSON array of objects with the fields in order
// action, label, text, default, custom, error.
nlohmann::ordered_json hotkey_rows_array(const std::vector<HotkeyRow>& rows);
std::string hotkey_rows_json(const std::vector<HotkeyRow>& rows);  // that value as text

}  // namespace ulo_lib::hotkeys
