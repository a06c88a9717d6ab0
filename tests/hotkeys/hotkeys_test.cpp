/*
 * Checks hotkeys from text to settings rows, with no real keyboard or environment involved. Key
 * texts are parsed into keys, which have one written form and one label for people. Resolving
 * combines custom choices, environment values and defaults into a list of entries, and the later
 * tests ask that list who holds a key, whether a new key may be taken and what the settings show.
 * Tests index the list directly, so they depend on its fixed order: listen, history, dictate,
 * record, meeting, normal.
 */
#include <gtest/gtest.h>

#include <map>

#include "hotkeys/hotkeys.hpp"

using namespace ulo_lib::hotkeys;

namespace {

// Stands in for the process environment. The map is captured by copy, so the lookup stays valid
// after this function returns.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The text must parse, since an empty optional is dereferenced without a check.
Key key(std::string_view text) { return *parse_key_text(text); }

// Folds both outcomes into one string, so that a table row can expect either an error text or
// "accepted" with the key's written form.
std::string error_of(const std::vector<HotkeyEntry>& entries, Action a, std::string_view text) {
  auto r = check_new_key(entries, a, text);
  if (auto* e = std::get_if<HotkeyError>(&r)) return hotkey_error_text(*e);
  return "accepted " + key_text_form(std::get<Key>(r));
}

}  // namespace

TEST(KeyText, FormsAndLabels) {
  struct Row {
    const char* text;
    const char* form;
    const char* label;
  };
  // The two outputs order modifiers differently: the form uses shift, control, alt, super and the
  // label Ctrl, Alt, Shift, Win. Input may come in any order and case, and short names such as d,
  // 1 or left are widened to KeyD, Digit1 and ArrowLeft.
  for (const Row& r : std::initializer_list<Row>{
           {"alt+space", "alt+Space", "Alt+Space"},
           {"alt+shift+space", "shift+alt+Space", "Alt+Shift+Space"},
           {"Alt+D", "alt+KeyD", "Alt+D"},
           {"ctrl+alt+1", "control+alt+Digit1", "Ctrl+Alt+1"},
           {"super+shift+control+alt+d", "shift+control+alt+super+KeyD", "Ctrl+Alt+Shift+Win+D"},
           {"alt+numpad5", "alt+Numpad5", "Alt+Num 5"},
           {"alt+NumpadAdd", "alt+NumpadAdd", "Alt+Num Add"},
           {"alt+left", "alt+ArrowLeft", "Alt+Left"},
           {"F13", "F13", "F13"},
           {"CONTROL+alt+/", "control+alt+Slash", "Ctrl+Alt+Slash"},
           {"alt+Backquote", "alt+Backquote", "Alt+Backquote"},
       }) {
    SCOPED_TRACE(r.text);
    auto k = parse_key_text(r.text);
    ASSERT_TRUE(k);
    EXPECT_EQ(key_text_form(*k), r.form);
    EXPECT_EQ(chord_label(*k), r.label);
    // Every text form parses back to the same key.
    EXPECT_EQ(parse_key_text(key_text_form(*k)), k);
  }
  // A key needs exactly one non-modifier part, in last place. Spaces are not trimmed, so "alt+ d"
  // fails.
  for (const char* bad : {"", "alt", "alt+", "+d", "alt+d+e", "alt+nokey", "alt++", "hyper+d", "alt+ d"})
    EXPECT_FALSE(parse_key_text(bad)) << bad;
}

TEST(Resolve, Defaults) {
  auto entries = resolve_hotkeys({}, env_of({}));
  ASSERT_EQ(entries.size(), 6u);
  std::vector<std::string> labels;
  for (const auto& e : entries) {
    EXPECT_EQ(e.source, KeySource::Default);
    EXPECT_FALSE(e.error);
    labels.push_back(chord_label(e.key));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Alt+Space", "Alt+Shift+Space", "Alt+D", "Alt+R", "Alt+M", "Alt+N"}));
}

TEST(Resolve, SharedKeysAndHolder) {
  // An environment key equal to another action's default: both keep it, the earlier action holds.
  auto e1 = resolve_hotkeys({}, env_of({{"TOLVEX_DICTATE_HOTKEY", "alt+n"}}));
  EXPECT_EQ(e1[2].key, key("alt+n"));
  EXPECT_EQ(e1[2].source, KeySource::Environment);
  EXPECT_EQ(e1[5].key, key("alt+n"));
  EXPECT_EQ(e1[5].source, KeySource::Default);
  EXPECT_EQ(action_holding(e1, key("alt+n")), Action::Dictate);
  // The refusal names the holder, Dictate, although Normal has the same key by default.
  EXPECT_EQ(error_of(e1, Action::Normal, "alt+n"), "That key is already Dictation mode.");

  // A custom key that another action's default would take: the custom one holds it.
  auto e2 = resolve_hotkeys({{Action::Normal, "alt+space"}}, env_of({}));
  EXPECT_EQ(e2[0].key, key("alt+space"));
  EXPECT_EQ(e2[0].source, KeySource::Default);
  EXPECT_EQ(e2[5].source, KeySource::Custom);
  // Listen comes first in the list, yet the custom choice wins: list order decides only between
  // keys that are not custom.
  EXPECT_EQ(action_holding(e2, key("alt+space")), Action::Normal);

  // An environment value that does not parse falls back to the default.
  auto e3 = resolve_hotkeys({}, env_of({{"TOLVEX_HOTKEY", "alt+nokey"}}));
  EXPECT_EQ(e3[0].source, KeySource::Default);
  // A key that no entry has gives no holder and not an error.
  EXPECT_EQ(action_holding(e3, key("ctrl+q")), std::nullopt);
}

TEST(CheckNewKey, Outcomes) {
  auto entries = resolve_hotkeys({}, env_of({}));
  struct Row {
    Action action;
    const char* text;
    const char* want;
  };
  // Shift alone does not count as a held modifier, and F12 needs one while F13 does not. Alt+Y and
  // Alt+C are kept for answering a send. Dictate may take alt+D because it is its own key already.
  for (const Row& r : std::initializer_list<Row>{
           {Action::Listen, "ctrl+alt+wat", "Tolvex cannot listen for ctrl+alt+wat."},
           {Action::Listen, "shift+a",
            "Hold Ctrl, Alt or Win with the key: on its own it would stop working everywhere else."},
           {Action::Listen, "F12",
            "Hold Ctrl, Alt or Win with the key: on its own it would stop working everywhere else."},
           {Action::Listen, "F13", "accepted F13"},
           {Action::Listen, "alt+y", "Alt+Y answers a send that waits."},
           {Action::Listen, "ALT+C", "Alt+C answers a send that waits."},
           {Action::Dictate, "alt+D", "accepted alt+KeyD"},
           {Action::Dictate, "alt+r", "That key is already Record mode (a new note)."},
           {Action::Dictate, "super+d", "accepted super+KeyD"},
       }) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(error_of(entries, r.action, r.text), r.want);
  }
}

TEST(Rows, DefaultColumnAndCustomMap) {
  auto env = env_of({{"TOLVEX_DICTATE_HOTKEY", "ctrl+alt+d"}});
  // The odd case is deliberate: the map below must hold the written form, shift+alt+KeyD, and not
  // the text as it was given.
  auto entries = resolve_hotkeys({{Action::Dictate, "ALT+shift+D"}}, env);
  // Set by hand, since resolving leaves errors empty. It should appear in the second row's JSON,
  // where the first row has null.
  entries[1].error = "held";
  auto rows = hotkey_rows(entries, env);
  EXPECT_EQ(rows[2].text, "Alt+Shift+D");
  EXPECT_EQ(rows[2].default_label, "Ctrl+Alt+D");  // the environment key, while the custom one is in force
  EXPECT_TRUE(rows[2].custom);
  // Only custom entries are in the map, so defaults and environment keys would not be saved as
  // choices.
  EXPECT_EQ(custom_key_map(entries), (CustomKeyMap{{Action::Dictate, "shift+alt+KeyD"}}));
  auto json = hotkey_rows_json(rows);
  EXPECT_TRUE(json.starts_with(
      R"([{"action":"listen","label":"Start or stop listening","text":"Alt+Space","default":"Alt+Space","custom":false,"error":null},{"action":"history","label":"Open the Live tab","text":"Alt+Shift+Space","default":"Alt+Shift+Space","custom":false,"error":"held"},)"))
      << json;
  // Action names are matched exactly, unlike key texts, where case does not matter.
  EXPECT_EQ(parse_action_name("meeting"), Action::Meeting);
  EXPECT_EQ(parse_action_name("Meeting"), std::nullopt);
}
