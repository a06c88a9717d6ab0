// The settings files and commands, the tray menu over the managed values, and the rows of the
// hotkey and settings commands through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hotkeys/hotkeys.hpp"
#include "lib/session/session.hpp"
#include "lib/commands/commands.hpp"
#include "lib/base/settings.hpp"
#include "lib/commands/settings_commands.hpp"
#include "lib/desktop/tray.hpp"
#include "runtime/log.hpp"
#include "hotkeys/support.hpp"

namespace fs = std::filesystem;
namespace fw = ulo::fw;
namespace rt = ulo::rt;
namespace hk = ulo_lib::hotkeys;
using namespace ulo_lib;

namespace {

// Nothing is trimmed, so an exact comparison also shows that a command wrote no line end. A
// missing file reads as an empty string.
std::string read_setting(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// SetUp makes the root but not the application's folder, so the parent is created here. The
// temporary stream closes at the end of its statement, so the text is on disk before the next call
// reads it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// fake and app point to the same object: commands go through app, while events, captures and tray
// refreshes are read from fake. Replace both together, or the checks look at an app that the
// commands no longer use.
class ShellSettings : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ulo-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "app.tolvex.ulo";
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    state.msg_tx = t;
    rx = std::move(r);
    // The session is built over the state's token watch, so a test signs in by setting a token
    // there.
    state.session = make_session(state.token_watch).session;
    // Resolved with no custom keys and no environment lookup, so the rows show the defaults
    // whatever the process environment holds. Nothing is registered here.
    state.keys.with([](Keys& k) { k.entries = hk::resolve_hotkeys({}, {}); });
    fake = std::make_shared<ulo_test::KeysApp>(&state, dir);
    app = fake;
  }
  void TearDown() override { fs::remove_all(root); }

  // Makes the application's folder unwritable: a file stands where it should be.
  void block_folder() {
    fs::create_directories(root);
    std::ofstream(root / "blocker") << "x";
    // The state is kept, so choices made earlier in the test remain, but the new fake starts with
    // no recorded events or refreshes.
    fake = std::make_shared<ulo_test::KeysApp>(&state, root / "blocker");
    app = fake;
  }
  // One call through the dispatcher: "ok {json}" or "err {json}".
  std::string call(std::string_view name, std::string_view payload = "{}") {
    // Writes through a pointer to a local of call(), so the answer has to arrive while call() is
    // still running. The commands used here answer before handle_invoke returns.
    struct Rec : fw::Responder {
      std::string* out;
      explicit Rec(std::string* o) : out(o) {}
      void resolve(nlohmann::json v) override { *out = "ok " + v.dump(); }
      void reject(nlohmann::json v) override { *out = "err " + v.dump(); }
    };
    // Stays as it is when a command is served but does not answer, which keeps that case apart
    // from "not served", a name that the dispatcher does not take.
    std::string out = "no answer";
    bool served = handle_invoke(app, fw::Invocation(std::string(name), nlohmann::json::parse(payload), false, "pages",
                                                    "", std::make_unique<Rec>(&out)));
    return served ? out : "not served";
  }
  // The same call, answered through the ordered form the framework's bridge takes: members as
  // the page receives them.
  std::string call_as_sent(std::string_view name, std::string_view payload = "{}") {
    struct Rec : fw::Responder {
      std::string* out;
      explicit Rec(std::string* o) : out(o) {}
      void resolve(nlohmann::ordered_json v) override { *out = "ok " + v.dump(); }
      // Marks an answer given as plain json, which sorts its members by name. The prefix makes a
      // check for "ok" fail even where the sorted order happens to match the expected one.
      void resolve(nlohmann::json v) override { *out = "plain " + v.dump(); }
      void reject(nlohmann::json v) override { *out = "err " + v.dump(); }
    };
    std::string out = "no answer";
    bool served = handle_invoke(app, fw::Invocation(std::string(name), nlohmann::json::parse(payload), false, "pages",
                                                    "", std::make_unique<Rec>(&out)));
    return served ? out : "not served";
  }
  // One line for each item: id, text, then |off when disabled and |x when checked, with two more
  // spaces for each level. A device in the submenu thus reads "  mic:|System default|x".
  std::vector<std::string> menu_lines() {
    auto menu = build_tray_menu(app);
    EXPECT_TRUE(menu.ok());
    std::vector<std::string> out;
    // A lambda cannot name itself, so it is passed in as self. The written return type is needed,
    // because the recursive call comes before the type could be deduced.
    auto walk = [&](auto& self, const fw::TrayMenu& items, const std::string& indent) -> void {
      for (const auto& i : items) {
        out.push_back(indent + i.id + "|" + i.text + (i.enabled ? "" : "|off") + (i.checked ? "|x" : ""));
        self(self, i.children, indent + "  ");
      }
    };
    walk(walk, menu.value(), "");
    return out;
  }

  fs::path root, dir;
  AppState state;
  MsgReceiver rx;
  std::shared_ptr<ulo_test::KeysApp> fake;
  App app;
  ulo::log::Capture logs;
};

TEST_F(ShellSettings, CompactAndSizeStayInForceWhenTheFileCannotBeKept) {
  block_folder();
  EXPECT_EQ(call("compact_set", R"({"on":true})"),
            R"(err "It works now, but it could not be kept: it is gone at the next start.")");
  // The choice took effect despite the err answer, and the event and the capture below still go
  // out. Just the file is missing.
  EXPECT_EQ(call("compact_get"), "ok true");
  EXPECT_TRUE(fake->wait_event("ulo:compact", std::string(R"({"on":true})")));
  EXPECT_TRUE(fake->wait_capture("compact changed"));
  EXPECT_TRUE(logs.contains("keeping the compact choice in " + (root / "blocker" / "compact").string() + ": "));

  EXPECT_EQ(call("ulo_size_set", R"({"size":70})"),
            R"(err "It works now, but it could not be kept: it is gone at the next start.")");
  EXPECT_EQ(call("ulo_size_get"), "ok 70");
  EXPECT_TRUE(fake->wait_event("ulo:size", std::string(R"({"size":70})")));

  // No folder at all: the same text, nothing logged.
  EXPECT_EQ(write_setting_file(std::nullopt, "1", "the compact choice"), std::string(kNotKeptText));
}

TEST_F(ShellSettings, SizeIsClampedAndWrittenEveryTime) {
  struct Row {
    const char* payload;
    const char* answer;
  };
  // Sizes are held within 32 to 96: 20 and -5 become 32, 200 becomes 96. The second 60 changes
  // nothing but must still be written and announced.
  for (const Row& r : {Row{R"({"size":20})", "ok 32"}, Row{R"({"size":200})", "ok 96"}, Row{R"({"size":-5})", "ok 32"},
                       Row{R"({"size":60})", "ok 60"}, Row{R"({"size":60})", "ok 60"}}) {
    EXPECT_EQ(call("ulo_size_set", r.payload), r.answer) << r.payload;
    EXPECT_EQ("ok " + read_setting(dir / "ulo-size"), r.answer) << r.payload;
  }
  // A number with a decimal point is refused even when its value is whole, and so is a number in a
  // string. The size stays at 60.
  EXPECT_TRUE(call("ulo_size_set", R"({"size":60.0})").starts_with("err "));
  EXPECT_TRUE(call("ulo_size_set", R"({"size":"60"})").starts_with("err "));
  EXPECT_EQ(call("ulo_size_get"), "ok 60");
  // One event for each accepted call, the repeated 60 included, and none for the two refused ones.
  EXPECT_EQ(fake->events_named("ulo:size").size(), 5u);

  EXPECT_EQ(call("compact_set", R"({"on":false})"), "ok false");
  EXPECT_EQ(read_setting(dir / "compact"), "0");
  ASSERT_TRUE(fake->wait_capture("compact changed"));
  EXPECT_EQ(fake->captured()[0].payload, R"({"on":false})");
  EXPECT_EQ(fake->events_named("ulo:compact")[0].payload, R"({"on":false})");
}

TEST_F(ShellSettings, StartupReaders) {
  EXPECT_EQ(load_ulo_size(*app), 54u);  // no file, no line
  EXPECT_FALSE(load_compact(*app));
  EXPECT_EQ(load_microphone(*app), std::nullopt);
  // The readers trim white space at both ends, so files with a line end or stray blanks are read
  // too; the inner space of the microphone's name stays.
  write_file(dir / "ulo-size", " 70\n");
  write_file(dir / "compact", "1\r\n");
  write_file(dir / "microphone", "  USB Mic#2 \n");
  EXPECT_EQ(load_ulo_size(*app), 70u);
  EXPECT_TRUE(load_compact(*app));
  EXPECT_EQ(load_microphone(*app), std::string("USB Mic#2"));
  // Start-up's restore puts them where the commands read them.
  restore_look(*app);
  restore_microphone(*app);
  EXPECT_EQ(call("ulo_size_get"), "ok 70");
  EXPECT_EQ(call("compact_get"), "ok true");
  EXPECT_EQ(call("mics_get"), R"(ok {"chosen":"USB Mic#2","inputs":[]})");
  // Nothing is left after trimming, which counts as no choice rather than as a device with an
  // empty name.
  write_file(dir / "microphone", " \n");
  EXPECT_EQ(load_microphone(*app), std::nullopt);
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // the 7 and the 0 would join the escape instead of being text.
  write_file(dir / "ulo-size",
             "\xff"
             "70");  // not UTF-8: unreadable
  EXPECT_EQ(load_ulo_size(*app), 54u);
  EXPECT_TRUE(logs.contains("; the ulo keeps its default size"));
  fs::remove(dir / "ulo-size");
  fs::create_directories(dir / "ulo-size");  // a folder cannot be read as a file
  EXPECT_EQ(load_ulo_size(*app), 54u);
  EXPECT_TRUE(logs.contains("reading " + (dir / "ulo-size").string() + ": "));
  // An app without a folder: the reader falls back to the default size, and there is no path for
  // the mode file.
  ulo_test::FakeApp no_dir(&state);
  EXPECT_EQ(load_ulo_size(no_dir), 54u);
  EXPECT_EQ(mode_file_path(no_dir), std::nullopt);
}

TEST_F(ShellSettings, MicrophoneChoice) {
  // The device list is empty, yet the id is accepted and kept: a choice may name a device that is
  // not plugged in.
  EXPECT_EQ(call("mic_set", R"({"id":"Gone Mic"})"), R"(ok {"chosen":"Gone Mic","inputs":[]})");
  EXPECT_EQ(read_setting(dir / "microphone"), "Gone Mic");
  EXPECT_EQ(call("mics_get"), R"(ok {"chosen":"Gone Mic","inputs":[]})");
  EXPECT_EQ(fake->tray_refreshes(), 1);
  for (const char* payload : {R"({"id":""})", R"({"id":null})", "{}"}) {
    // Written anew for each payload, so each form of "no id" (empty, null, absent) has a file to
    // remove.
    write_file(dir / "microphone", "Old");
    EXPECT_EQ(call("mic_set", payload), R"(ok {"chosen":null,"inputs":[]})") << payload;
    EXPECT_FALSE(fs::exists(dir / "microphone")) << payload;
  }
  EXPECT_TRUE(logs.contains("microphone chosen: system default"));
  EXPECT_TRUE(call("mic_set", R"({"id":3})").starts_with("err "));
  // Two devices share a name, so the second gets its own id, Name#2, and its own label, Name (2).
  // The raw string needs the delimiter j because that label ends in a bracket and a quote, which
  // would close the plain form.
  EXPECT_EQ(mic_list_json(std::string("Name#2"), {{"Name", "Name"}, {"Name#2", "Name (2)"}}).dump(),
            R"j({"chosen":"Name#2","inputs":[{"id":"Name","label":"Name"},{"id":"Name#2","label":"Name (2)"}]})j");

  // Unwritable: only a warning, the choice still holds.
  block_folder();
  // Unlike compact_set and ulo_size_set, which answer err when the file cannot be kept, this
  // command answers ok and leaves the failure to the log.
  EXPECT_EQ(call("mic_set", R"({"id":"USB"})"), R"(ok {"chosen":"USB","inputs":[]})");
  EXPECT_TRUE(logs.contains("keeping the microphone choice: "));
}

TEST_F(ShellSettings, TrayMenuFollowsTheAccountAndTheChoice) {
  auto lines = menu_lines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "version|Tolvex 0.4.45|off");
  EXPECT_EQ(lines[6], "  mic:|System default|x");
  EXPECT_EQ(lines[8], "signin|Sign in");
  EXPECT_EQ(lines.back(), "quit|Quit Tolvex");

  state.token_watch.set(std::string("access"));
  state.session->set_last_id_token(std::string("h.eyJzdWIiOiAidTEifQ.s"));  // no e-mail
  lines = menu_lines();
  // Signed in, the single sign-in line becomes two, the account and the sign-out. Without an
  // e-mail in the ID token the account line falls back to a general text.
  EXPECT_EQ(lines[8], "account|Signed in as your Drel account|off");
  EXPECT_EQ(lines[9], "signout|Sign out");
  state.session->set_last_id_token(std::string("h.eyJlbWFpbCI6ICJhbm5AZXhhbXBsZS5jb20ifQ.s"));
  EXPECT_EQ(menu_lines()[8], "account|Signed in as ann@example.com|off");

  // A chosen device that is not present: nothing checked.
  write_file(dir / "microphone", "Unplugged");
  restore_microphone(*app);
  // The line is still there but has lost its |x: the saved choice is not replaced by the system
  // default just because the device is absent.
  EXPECT_EQ(menu_lines()[6], "  mic:|System default");

  // Choosing "System default" removes the file.
  on_tray_menu_event(app, "mic:", make_flag(), make_flag());
  EXPECT_FALSE(fs::exists(dir / "microphone"));
  EXPECT_EQ(state.chosen_microphone.get(), std::nullopt);
  EXPECT_EQ(menu_lines()[6], "  mic:|System default|x");
  // What follows "mic:" is the device id, taken whole with its space and its #. An empty rest, as
  // above, means the system default.
  on_tray_menu_event(app, "mic:USB Mic#2", make_flag(), make_flag());
  EXPECT_EQ(read_setting(dir / "microphone"), "USB Mic#2");
  EXPECT_EQ(state.chosen_microphone.get(), std::string("USB Mic#2"));
  // One refresh for each of the two choices made from the menu; restoring the microphone earlier
  // added none.
  EXPECT_EQ(fake->tray_refreshes(), 2);
  on_tray_menu_event(app, "version", make_flag(), make_flag());  // no rule: nothing
  EXPECT_EQ(fake->tray_refreshes(), 2);
}

TEST_F(ShellSettings, HotkeyRowsThroughTheDispatcher) {
  auto got = call("hotkeys_get");
  ASSERT_TRUE(got.starts_with("ok ")) << got;
  auto rows = nlohmann::json::parse(got.substr(3));
  ASSERT_EQ(rows.size(), 6u);
  // Compared as parsed JSON, so the order of the members does not count here. The test of the
  // declared order covers that.
  EXPECT_EQ(rows[1], nlohmann::json::parse(R"({"action":"history","label":"Open the Live tab","text":"Alt+Shift+Space",
                                               "default":"Alt+Shift+Space","custom":false,"error":null})"));
  // Action names are matched by exact case, so "Listen" is refused where "listen" is served. A
  // call without a key is refused as well.
  EXPECT_TRUE(call("hotkeys_set", R"({"action":"Listen","key":"ctrl+alt+l"})").starts_with("err "));
  EXPECT_TRUE(call("hotkeys_set", R"({"action":"listen"})").starts_with("err "));
  EXPECT_EQ(call("hotkeys_set", R"({"action":"listen","key":"alt+m"})"),
            R"(err "That key is already Meeting mode (record a meeting).")");
  got = call("hotkeys_set", R"({"action":"listen","key":"ctrl+alt+l"})");
  ASSERT_TRUE(got.starts_with("ok ")) << got;
  EXPECT_EQ(nlohmann::json::parse(got.substr(3))[0]["text"], "Ctrl+Alt+L");
  EXPECT_EQ(call("hotkeys_reset", R"({"action":"listen"})").substr(0, 3), "ok ");
  EXPECT_EQ(call("hotkeys_capture", R"({"on":false})"), "ok null");
}

TEST_F(ShellSettings, RecordsAnswerWithTheirMembersInDeclaredOrder) {
  // The declared order, with text and default before custom. Sorted by name, custom would come
  // second, so the two orders cannot be mixed up.
  const std::string listen_row =
      R"({"action":"listen","label":"Start or stop listening","text":"Alt+Space","default":"Alt+Space",)"
      R"("custom":false,"error":null})";
  const std::string custom_row =
      R"({"action":"listen","label":"Start or stop listening","text":"Ctrl+Alt+L","default":"Alt+Space",)"
      R"("custom":true,"error":null})";
  struct Case {
    const char* name;
    const char* payload;
    std::string starts;  // the answer as sent begins with this
  };
  // The cases share one state and must run in this order: the reset undoes the set before it, and
  // mics_get reports the microphone that mic_set chose.
  const Case cases[] = {
      {"hotkeys_get", "{}", "ok [" + listen_row + ",{"},
      {"hotkeys_set", R"({"action":"listen","key":"ctrl+alt+l"})", "ok [" + custom_row + ",{"},
      {"hotkeys_reset", R"({"action":"listen"})", "ok [" + listen_row + ",{"},
      {"mic_set", R"({"id":"Gone Mic"})", R"(ok {"chosen":"Gone Mic","inputs":[]})"},
      {"mics_get", "{}", R"(ok {"chosen":"Gone Mic","inputs":[]})"},
  };
  for (const auto& c : cases) {
    auto got = call_as_sent(c.name, c.payload);
    EXPECT_TRUE(got.starts_with(c.starts)) << c.name << ": " << got;
  }
  // The devices are given as b, then a, to show that the list keeps the order it was given and is
  // not sorted.
  EXPECT_EQ(mic_list_json(std::nullopt, {{"b", "B"}, {"a", "A"}}).dump(),
            R"({"chosen":null,"inputs":[{"id":"b","label":"B"},{"id":"a","label":"A"}]})");
}

}  // namespace
