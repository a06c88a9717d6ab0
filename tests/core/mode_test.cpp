// Mode changes and the small settings files they keep.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/core/mode.hpp"
#include "lib/base/settings.hpp"
#include "runtime/log.hpp"
#include "support/core_loop.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = ulo::rt;
namespace turn = ulo_lib::turn;
using namespace ulo_lib;

// Drives mode changes through a fake app over a real temporary folder and checks what each leaves
// behind: page events, the kept file, log lines and messages on the main queue. The fixture puts
// the sending end of a channel into the shared state and keeps the receiving end, so a press sent
// by a change can be read back. Results of set_mode are checked after the core loop has settled,
// so a loop must be running first. The startup test goes the other way, from file text to
// load_mode.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ulo-mode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "app.tolvex.ulo";  // made by the first write
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    state.msg_tx = t;
    rx = std::move(r);
    app = std::make_shared<ulo_test::FakeApp>(&state, dir);
  }
  void TearDown() override { fs::remove_all(root); }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : app->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  fs::path root, dir;
  AppState state;
  MsgReceiver rx;
  // Built with the address of state, so it is declared after it: members are destroyed in reverse
  // order and the app's pointer goes first.
  std::shared_ptr<ulo_test::FakeApp> app;
  ulo::log::Capture logs;
};

TEST_F(ModeTest, ChangeEmitsKeepsAndSkipsTheSameMode) {
  ulo_test::CoreLoop loop(app);
  set_mode(*app, turn::Mode::normal());  // already normal: nothing at all
  ASSERT_TRUE(loop.settle());
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(fs::exists(dir / "mode"));

  set_mode(*app, turn::Mode::dictate());
  ASSERT_TRUE(loop.settle());
  // Comparing whole vectors fixes the order too: the mode event comes first, then a line event
  // with empty text.
  EXPECT_EQ(events(), (std::vector<std::string>{R"(ulo:mode {"mode":"dictate"})", R"(ulo:line {"text":""})"}));
  EXPECT_EQ(read_file(dir / "mode"), "dictate");
  EXPECT_TRUE(logs.contains("mode Dictate"));
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());

  // Record and meeting leave the file as it was; two record requests are two changes.
  app->clear();
  set_mode(*app, turn::Mode::record("n1"));
  set_mode(*app, turn::Mode::record("n2"));
  set_mode(*app, turn::Mode::meeting());
  ASSERT_TRUE(loop.settle());
  // Three changes at two events each, a mode and a line.
  EXPECT_EQ(events().size(), 6u);
  EXPECT_EQ(read_file(dir / "mode"), "dictate");
  EXPECT_TRUE(logs.contains("mode Record(\"n2\")"));
  set_mode(*app, turn::Mode::normal());
  ASSERT_TRUE(loop.settle());
  EXPECT_EQ(read_file(dir / "mode"), "normal");
  EXPECT_FALSE(rx.try_recv());  // nothing listened: no press
  EXPECT_FALSE(state.listen_switch->relisten.load());
}

TEST_F(ModeTest, ChangeWhileListeningPressesOnce) {
  state.listen_switch->listening = true;
  ulo_test::CoreLoop loop(app);
  set_mode(*app, turn::Mode::meeting());
  ASSERT_TRUE(loop.settle());
  EXPECT_TRUE(state.listen_switch->relisten.load());
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, turn::msg(turn::input::Press{}));

  // A full queue drops the press; the relisten request stays.
  state.listen_switch->relisten = false;
  // The receiver was drained above, so this loop fills every free place with Timeout messages
  // until try_send refuses one.
  while (state.msg_tx.try_send(turn::msg(turn::input::Timeout{})) == rt::TrySend::Ok) {}
  set_mode(*app, turn::Mode::dictate());
  ASSERT_TRUE(loop.settle());
  EXPECT_TRUE(state.listen_switch->relisten.load());
  EXPECT_EQ(rx.size(), kMainQueueRoom);
}

TEST_F(ModeTest, UnkeptSettingIsReportedAndTheModeStillChanges) {
  fs::create_directories(root);
  // A plain file where a folder is needed makes the write fail even for root, which a permission
  // bit would not.
  std::ofstream(root / "blocker") << "x";
  auto bad = root / "blocker" / "mode";  // its folder is a file
  auto r = write_setting_file(bad, "dictate", "the mode");
  EXPECT_EQ(r, std::optional<std::string>("It works now, but it could not be kept: it is gone at the next start."));
  // The text stops after the colon because the reason that follows comes from the system and may
  // differ.
  EXPECT_TRUE(logs.contains("keeping the mode in " + bad.string() + ": "));

  auto app2 = std::make_shared<ulo_test::FakeApp>(&state, root / "blocker");
  ulo_test::CoreLoop loop(app2);
  set_mode(*app2, turn::Mode::dictate());
  ASSERT_TRUE(loop.settle());
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
  EXPECT_EQ(app2->events().size(), 2u);

  EXPECT_EQ(write_setting_file(root / "new" / "deeper" / "compact", "1", "the compact look"), std::nullopt);
  EXPECT_EQ(read_file(root / "new" / "deeper" / "compact"), "1");
}

TEST_F(ModeTest, StartupReadsTheModeFile) {
  EXPECT_EQ(load_mode(*app), std::nullopt);  // no file
  struct Case {
    std::string text;
    turn::Mode mode;
  };
  fs::create_directories(dir);
  // White space at the ends is trimmed, then the whole word must match in the same case: "
  // dictate \r\n" becomes "dictate", while "dictate now" falls back to normal.
  for (auto& c : std::vector<Case>{{"dictate\n", turn::Mode::dictate()},
                                   {"  dictate \r\n", turn::Mode::dictate()},
                                   {"Dictate", turn::Mode::normal()},
                                   {"dictate now", turn::Mode::normal()},
                                   {"meeting", turn::Mode::normal()},
                                   {"", turn::Mode::normal()}}) {
    std::ofstream(dir / "mode", std::ios::trunc) << c.text;
    auto m = load_mode(*app);
    // Unknown or empty text still yields a value; nullopt is kept for a file that is missing or
    // unreadable.
    ASSERT_TRUE(m) << c.text;
    EXPECT_TRUE(*m == c.mode) << c.text;
  }
  // A file that is not UTF-8 text counts as unreadable, like one that cannot be read at all.
  for (const std::string bad : {"dictate\xFF", "\xC3 dictate", "normal\xC0\x80"}) {
    // In turn: a byte UTF-8 never uses, a lead byte without its continuation, and an overlong
    // form.
    std::ofstream(dir / "mode", std::ios::binary | std::ios::trunc) << bad;
    EXPECT_EQ(load_mode(*app), std::nullopt) << bad;
  }
  fs::remove(dir / "mode");
  // A folder with the file's name exists but cannot be read as text.
  fs::create_directories(dir / "mode");
  EXPECT_EQ(load_mode(*app), std::nullopt);
  ulo_test::FakeApp no_dir(&state);
  EXPECT_EQ(mode_file_path(no_dir), std::nullopt);
  EXPECT_EQ(load_mode(no_dir), std::nullopt);
}

}  // namespace
