// The hotkey commands, registration and the key handler over a shortcut service that refuses
// the keys another program holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hotkeys/hotkeys_file.hpp"
#include "lib/commands/hotkey_commands.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "runtime/log.hpp"
#include "support/core_loop.hpp"
#include "support/paused_clock.hpp"
#include "hotkeys/support.hpp"

namespace fs = std::filesystem;
namespace rt = ulo::rt;
namespace hk = ulo_lib::hotkeys;
namespace fw = ulo::fw;
using namespace ulo_lib;
using namespace std::chrono_literals;

namespace {

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with the expected text fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Dereferences the parse result without a check, so the text must be one that parses. Texts meant
// to be refused go straight to the command or to chord_of_text.
hk::Key key(const char* text) { return *hk::parse_key_text(text); }

// The app holds a pointer to state, so state is declared before it: members are destroyed in
// reverse order, and the fixture lets go of the app first.
class ShellKeys : public ::testing::Test {
protected:
  // Clears the hotkey variables first, because start() resolves from the process environment and a
  // value set in the developer's shell would change the expected keys. mkdtemp writes the final
  // name into tmpl, so root is taken after the call.
  void SetUp() override {
    for (auto a : hk::kActions) unsetenv(std::string(hk::action_env_var(a)).c_str());
    char tmpl[] = "/tmp/ulo-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    state.msg_tx = t;
    rx = std::move(r);
    app = std::make_shared<ulo_test::KeysApp>(&state, root / "app.tolvex.ulo");
  }
  // A setenv made in a test lasts as long as the process, so it is undone here even when an
  // assertion ended the test early.
  void TearDown() override {
    for (auto a : hk::kActions) unsetenv(std::string(hk::action_env_var(a)).c_str());
    fs::remove_all(root);
  }

  // Resolves (process environment), registers and stores the entries, as start-up does.
  void start(const hk::CustomKeyMap& custom = {}) {
    // Registration writes its errors into these same entries, so they are stored in the state
    // after it. Stored earlier, entry() would show no refusal.
    auto entries = hk::resolve_hotkeys(custom, hk::hotkey_env_lookup);
    register_hotkeys(*app, entries);
    state.keys.with([&](Keys& k) { k.entries = entries; });
  }
  HotkeyEntry entry(HotkeyAction a) {
    return state.keys.with([&](Keys& k) { return k.entries[static_cast<std::size_t>(a)]; });
  }
  // Takes what is queued now and does not wait for more. Work still on its way must be settled
  // first, as press does in the KeyHandler test.
  std::vector<turn::Msg> drain() {
    std::vector<turn::Msg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // An empty string stands for success. Check it before std::get on the rows, which throws when
  // the answer holds an error text.
  static std::string error_of(const Answer<std::vector<hk::HotkeyRow>>& a) {
    auto* e = std::get_if<std::string>(&a);
    return e ? *e : "";
  }

  fs::path root;
  AppState state;
  MsgReceiver rx;
  std::shared_ptr<ulo_test::KeysApp> app;
  ulo::log::Capture logs;
};

// Written in the registered form, with Shift before Alt and names such as KeyD. The rows show the
// same keys in another form, such as Alt+Shift+Space and Alt+D.
const std::set<std::string> kDefaults = {"alt+Space", "shift+alt+Space", "alt+KeyD",
                                         "alt+KeyR",  "alt+KeyM",        "alt+KeyN"};

TEST_F(ShellKeys, RegistrationSetsEveryEntrysError) {
  setenv("TOLVEX_DICTATE_HOTKEY", "alt+n", 1);  // shares normal's only key
  app->hold_elsewhere("alt+r");
  start();
  // Four keys from six actions: Record's alt+KeyR is refused by the service, and Dictate and
  // Normal share alt+KeyN, registered once. alt+KeyD is absent because the variable moved Dictate
  // off it.
  EXPECT_EQ(app->registered(), (std::set<std::string>{"alt+Space", "shift+alt+Space", "alt+KeyN", "alt+KeyM"}));
  EXPECT_EQ(entry(HotkeyAction::Record).error, std::string(kKeyHeldElsewhereText));
  EXPECT_EQ(entry(HotkeyAction::Normal).error, std::string("That key is already Dictation mode."));
  for (auto a : {HotkeyAction::Listen, HotkeyAction::History, HotkeyAction::Dictate, HotkeyAction::Meeting})
    EXPECT_EQ(entry(a).error, std::nullopt);
  EXPECT_TRUE(logs.contains("hotkey alt+KeyR (Record) not registered: the key is held by another program"));
  EXPECT_TRUE(logs.contains("hotkey alt+KeyN (Normal) is Dictate's too; not registered for Normal"));

  // Moving the holder away gives the shared key to the other entry.
  auto rows = hotkeys_set(*app, HotkeyAction::Dictate, "ctrl+alt+d");
  ASSERT_EQ(error_of(rows), "");
  EXPECT_EQ(entry(HotkeyAction::Normal).error, std::nullopt);
  EXPECT_TRUE(app->registered().count("alt+KeyN"));
  EXPECT_TRUE(app->registered().count("control+alt+KeyD"));
  EXPECT_TRUE(logs.contains("hotkey alt+KeyN is Normal's again"));
  EXPECT_TRUE(logs.contains("hotkey Dictate is now control+alt+KeyD"));
  EXPECT_EQ(entry(HotkeyAction::Record).error, std::string(kKeyHeldElsewhereText));  // still held elsewhere
}

TEST_F(ShellKeys, SetAndResetKeepTheFileAndTellAnalytics) {
  start();
  auto rows = hotkeys_set(*app, HotkeyAction::Dictate, "Ctrl+Alt+D");
  ASSERT_EQ(error_of(rows), "");
  auto& r = std::get<std::vector<hk::HotkeyRow>>(rows);
  EXPECT_EQ(r[2].text, "Ctrl+Alt+D");
  EXPECT_EQ(r[2].default_label, "Alt+D");
  EXPECT_TRUE(r[2].custom);
  ASSERT_EQ(error_of(hotkeys_set(*app, HotkeyAction::Listen, "ctrl+alt+l")), "");
  // The file keeps just the changed actions, with keys in the registered form rather than the one
  // typed. Each reset takes its action out again, which leaves an empty object below.
  EXPECT_EQ(read_file(root / "app.tolvex.ulo" / "hotkeys.json"),
            "{\n  \"dictate\": \"control+alt+KeyD\",\n  \"listen\": \"control+alt+KeyL\"\n}");
  EXPECT_FALSE(app->registered().count("alt+KeyD"));
  EXPECT_FALSE(app->registered().count("alt+Space"));

  ASSERT_TRUE(app->wait_capture("hotkeys changed"));
  auto caps = app->captured();
  EXPECT_EQ(caps[0].payload, R"({"action":"dictate","key":"Ctrl+Alt+D","reset":false})");

  ASSERT_EQ(error_of(hotkeys_reset(*app, HotkeyAction::Dictate)), "");
  ASSERT_EQ(error_of(hotkeys_reset(*app, HotkeyAction::Listen)), "");
  EXPECT_EQ(read_file(root / "app.tolvex.ulo" / "hotkeys.json"), "{}");
  EXPECT_EQ(app->registered(), kDefaults);
  caps = app->captured();
  // Two sets and two resets give one capture each, so index 2 is Dictate's reset. Its payload
  // names the default key that came back, not the one given up.
  ASSERT_EQ(caps.size(), 4u);
  EXPECT_EQ(caps[2].payload, R"({"action":"dictate","key":"Alt+D","reset":true})");
  EXPECT_EQ(entry(HotkeyAction::Dictate).source, HotkeySource::Default);
}

TEST_F(ShellKeys, RefusalsChangeNothing) {
  start();
  struct Row {
    HotkeyAction action;
    std::string text;
    std::string want;
  };
  app->hold_elsewhere("ctrl+alt+l");
  // One row for each reason to refuse: a key of another action, a gate key, a key with Shift
  // alone, a name that does not parse, and a key held by another program.
  const Row rows[] = {
      {HotkeyAction::Listen, "alt+m", "That key is already Meeting mode (record a meeting)."},
      {HotkeyAction::Listen, "alt+y", "Alt+Y answers a send that waits."},
      {HotkeyAction::Listen, "shift+k",
       "Hold Ctrl, Alt or Win with the key: on its own it would stop working everywhere else."},
      {HotkeyAction::Listen, "alt+nope", "Tolvex cannot listen for alt+nope."},
      {HotkeyAction::Listen, "ctrl+alt+l",
       "Another program holds Ctrl+Alt+L, so Tolvex would never hear it. Choose another key."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(hotkeys_set(*app, row.action, row.text)), row.want) << row.text;
    // Checked after every row, so that a refusal which still moved the key is pinned to the text
    // that caused it.
    EXPECT_EQ(hotkeys_get(*app)[0].text, "Alt+Space") << row.text;
    EXPECT_EQ(entry(HotkeyAction::Listen).error, std::nullopt) << row.text;
  }
  EXPECT_EQ(app->registered(), kDefaults);  // the old key was taken back after the failed move
  EXPECT_TRUE(app->captured().empty());
  EXPECT_FALSE(fs::exists(root / "app.tolvex.ulo" / "hotkeys.json"));

  // A reset to a default that another action holds.
  ASSERT_EQ(error_of(hotkeys_set(*app, HotkeyAction::Dictate, "ctrl+alt+d")), "");
  // Dictate has left alt+d, so Normal may take it. Dictate's reset would then need a key in use:
  // it is refused, and Dictate stays on Ctrl+Alt+D.
  ASSERT_EQ(error_of(hotkeys_set(*app, HotkeyAction::Normal, "alt+d")), "");
  EXPECT_EQ(error_of(hotkeys_reset(*app, HotkeyAction::Dictate)), "That key is already Conversation mode.");
  EXPECT_EQ(hotkeys_get(*app)[2].text, "Ctrl+Alt+D");
}

TEST_F(ShellKeys, AFileThatCannotBeKeptLeavesTheKeyInForce) {
  fs::create_directories(root);
  std::ofstream(root / "blocker") << "x";
  // The app is replaced before start(), so the keys are registered with the one whose folder
  // cannot hold a file.
  app = std::make_shared<ulo_test::KeysApp>(&state, root / "blocker");  // the folder is a file
  start();
  // An error text here does not mean that the key was refused. The change holds for this run, as
  // the row and the registration below show, and just the keeping failed.
  EXPECT_EQ(error_of(hotkeys_set(*app, HotkeyAction::Meeting, "ctrl+alt+m")), std::string(hk::kHotkeysNotKeptText));
  EXPECT_EQ(hotkeys_get(*app)[4].text, "Ctrl+Alt+M");
  EXPECT_TRUE(app->registered().count("control+alt+KeyM"));
  EXPECT_TRUE(logs.contains("writing " + (root / "blocker" / "hotkeys.json").string() + ": "));
}

TEST_F(ShellKeys, CaptureLetsTheKeysGoAndTakesThemBack) {
  ulo_test::PausedClock clock(true);
  app->hold_elsewhere("alt+r");
  start();
  // Counted before the capture starts, so that the wait below can tell the capture's own time-out
  // from sleeps already pending.
  const auto before = rt::pending_sleeps();
  hotkeys_capture(app, true);
  ASSERT_TRUE(ulo_test::wait_sleeping(before));
  hotkeys_capture(app, true);  // a second call keeps the first capture
  EXPECT_EQ(keys_snapshot(state.keys).capture, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(app->registered().empty());
  EXPECT_FALSE(logs.contains("letting go of the hotkey alt+KeyR"));  // never registered, not let go

  // A new key during the capture is tested, not kept registered; the rows show it already.
  auto rows = hotkeys_set(*app, HotkeyAction::Meeting, "ctrl+alt+m");
  ASSERT_EQ(error_of(rows), "");
  EXPECT_EQ(std::get<0>(rows)[4].text, "Ctrl+Alt+M");
  EXPECT_TRUE(app->registered().empty());

  hotkeys_capture(app, false);
  EXPECT_EQ(keys_snapshot(state.keys).capture, std::nullopt);
  // Five keys, not six: Meeting comes back on the key chosen during the capture, and Record's
  // alt+KeyR is still held by the other program.
  EXPECT_EQ(app->registered(),
            (std::set<std::string>{"alt+Space", "shift+alt+Space", "alt+KeyD", "control+alt+KeyM", "alt+KeyN"}));
  hotkeys_capture(app, false);  // no capture: nothing
  EXPECT_EQ(app->registered().size(), 5u);
}

TEST_F(ShellKeys, OnlyTheNewestCapturesTimeOutEndsIt) {
  ulo_test::PausedClock clock(true);
  start();
  const auto idle = rt::pending_sleeps();
  hotkeys_capture(app, true);  // id 1
  ASSERT_TRUE(ulo_test::wait_sleeping(idle));
  // The clock may move only once the time-out is asleep; otherwise its 20 s would count from the
  // later time. On the paused clock, capture 1 starts at 0 s and is due at 20 s, capture 2 starts
  // at 10 s and is due at 30 s.
  rt::advance(10s);
  hotkeys_capture(app, false);
  hotkeys_capture(app, true);  // id 2, its own time-out 20 s from now
  // One more than idle, because the first capture's time-out still sleeps although that capture
  // has ended.
  ASSERT_TRUE(ulo_test::wait_sleeping(idle + 1));
  rt::advance(10s);  // the first capture's time-out fires: stale, nothing happens
  // Real time, not the paused clock: it gives the stale job a chance to run, since there is no
  // signal to wait for when nothing should happen.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_snapshot(state.keys).capture, std::optional<std::uint64_t>(2));
  EXPECT_TRUE(app->registered().empty());
  EXPECT_FALSE(logs.contains("the hotkey capture was never ended"));

  rt::advance(10s);
  ASSERT_TRUE(logs.wait_for("the hotkey capture was never ended; taking the keys back"));
  // The log line can come before the capture is cleared, so the state is polled for up to about 2
  // s (200 times 10 ms).
  for (int i = 0; i < 200 && keys_snapshot(state.keys).capture; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(keys_snapshot(state.keys).capture, std::nullopt);
  EXPECT_EQ(app->registered(), kDefaults);
}

TEST_F(ShellKeys, KeyHandler) {
  setenv("TOLVEX_NORMAL_HOTKEY", "alt+c", 1);  // an action's key wins over the gate key
  start();
  ulo_test::CoreLoop core(app);  // the mode keys post to the main loop
  auto press = [&](const char* text, fw::KeyState s = fw::KeyState::Pressed) {
    // Calls the handler directly, without the shortcut service, so a chord that was never
    // registered, such as ctrl+alt+q, can be tried too. Settling the core loop afterwards lets
    // posted mode changes land before the caller looks.
    on_shortcut(app, to_chord(key(text)), s);
    ASSERT_TRUE(core.settle());
  };
  press("alt+space", fw::KeyState::Released);
  EXPECT_TRUE(drain().empty());
  press("alt+space");
  EXPECT_EQ(drain(), (std::vector<turn::Msg>{turn::Msg{std::nullopt, turn::input::Press{}}}));
  press("alt+y");
  EXPECT_EQ(drain(), (std::vector<turn::Msg>{turn::Msg{std::nullopt, turn::input::GateKeyPressed{true}}}));
  EXPECT_TRUE(logs.contains("gate answer send by the key alt+KeyY"));
  press("alt+d");
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
  press("alt+c");  // normal's key here
  EXPECT_TRUE(state.mode.get() == turn::Mode::normal());
  EXPECT_FALSE(logs.contains("gate answer cancel"));
  press("alt+r");
  auto first = state.mode.get();
  press("alt+r");
  auto second = state.mode.get();
  EXPECT_TRUE(first.is(turn::ModeKind::Record));
  EXPECT_FALSE(first == second);  // a new note each press
  press("alt+m");
  EXPECT_TRUE(state.mode.get() == turn::Mode::meeting());
  press("ctrl+alt+q");  // neither held nor a gate key
  // The queue was last emptied after alt+y, so this also shows that the mode keys pressed since
  // then put no message on it.
  EXPECT_TRUE(drain().empty());

  unsetenv("TOLVEX_NORMAL_HOTKEY");
  // Resolves again without the variable: Normal returns to its default, and alt+c is free to act
  // as the gate's cancel key.
  start();
  press("alt+c");
  EXPECT_EQ(drain(), (std::vector<turn::Msg>{turn::Msg{std::nullopt, turn::input::GateKeyPressed{false}}}));
  EXPECT_TRUE(logs.contains("gate answer cancel by the key alt+KeyC"));

  // A full queue drops the press without waiting.
  while (state.msg_tx.try_send(turn::Msg{std::nullopt, turn::input::Timeout{}}) == rt::TrySend::Ok) {}
  press("alt+space");
  // The size is still the queue's full room, so the press was not added, and reaching this line
  // shows that the handler did not block.
  EXPECT_EQ(rx.size(), kMainQueueRoom);
}

TEST(KeyChords, EveryTextFormRegistersThroughTheService) {
  for (const char* text : {"alt+space", "shift+alt+space", "ctrl+alt+1", "super+F13", "alt+NumpadAdd", "alt+Backquote",
                           "shift+control+alt+super+KeyD", "alt+ArrowLeft"}) {
    // Goes all the way round: text to key, key to its registered form, that form to a chord, and
    // the chord back to both key and text. A modifier or key name lost in one direction shows up
    // as a difference.
    auto k = key(text);
    auto chord = chord_of_text(hk::key_text_form(k));
    ASSERT_TRUE(chord.ok()) << text;
    EXPECT_EQ(to_hotkey_key(chord.value()), k) << text;
    EXPECT_EQ(fw::key_text(chord.value()), hk::key_text_form(k)) << text;
  }
  EXPECT_FALSE(chord_of_text("alt+nope").ok());
}

}  // namespace
