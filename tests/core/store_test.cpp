// The core values' one writer, the main loop, as the keys, the commands and the update flow reach
// it: where it publishes, what a failed locked effect leaves, and cells it was not given.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/core/loop.hpp"
#include "lib/core/post.hpp"
#include "support/core_loop.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = ulo::rt;
namespace turn = ulo_lib::turn;
using namespace ulo_lib;

// A loop's config over the given cells only. A cell left empty is read as false and never written.
LoopConfig core_cells(Guarded<turn::Mode> mode, std::shared_ptr<Switch> listen_switch,
                      std::shared_ptr<GateKeys> gate_keys, Flag busy, Flag restart_pending) {
  LoopConfig l;
  l.mode = std::move(mode);
  l.listen_switch = std::move(listen_switch);
  l.gate_keys = std::move(gate_keys);
  l.busy = std::move(busy);
  l.restart_pending = std::move(restart_pending);
  return l;
}

// A main loop over the cells of `cells` that the test hands its changes to as a command would:
// each one posted, and waited for until the loop has stepped it (a failed step throws here).
class CoreWriter {
public:
  CoreWriter(AppHandle& app, const MsgSender& tx, const LoopConfig& cells) : app_(app), loop_(config(app, tx, cells)) {}
  void apply(AppHandle&, const MsgSender&, turn::CoreMsg msg) {
    App app = std::shared_ptr<AppHandle>(std::shared_ptr<AppHandle>{}, &app_);
    rt::block_on(ask_core(app, std::move(msg)));
  }
  // A told reply on the loop's own turn queue: the turn speaks, busy and not listening.
  void speak(ulo_test::FakeApp& fake) {
    ASSERT_TRUE(loop_.send(turn::msg(turn::input::Told{"x"})));
    ASSERT_TRUE(fake.wait_event("ulo:state", R"({"state":"speaking"})"));
  }

private:
  static LoopConfig config(AppHandle& app, const MsgSender& tx, const LoopConfig& c) {
    LoopConfig l;
    l.app = std::shared_ptr<AppHandle>(std::shared_ptr<AppHandle>{}, &app);
    l.tx = tx;
    l.mode = c.mode;
    l.listen_switch = c.listen_switch;
    l.gate_keys = c.gate_keys;
    l.busy = c.busy;
    l.restart_pending = c.restart_pending;
    return l;
  }
  AppHandle& app_;
  ulo_test::CoreLoop loop_;
};

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ulo-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    tx = t;
    rx = std::move(r);
    app = std::make_shared<ulo_test::FakeApp>(&state, root);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  AppState state;
  MsgSender tx;
  MsgReceiver rx;
  std::shared_ptr<ulo_test::FakeApp> app;
};

// A loop made over cells of its own writes those, never the application's.
TEST_F(StoreTest, PublishesIntoTheCellsItIsGiven) {
  LoopConfig cells = core_cells(Guarded<turn::Mode>(turn::Mode::normal()), std::make_shared<Switch>(),
                                std::make_shared<GateKeys>(), make_flag(false), make_flag(false));
  cells.listen_switch->listening = true;
  CoreWriter store(*app, tx, cells);

  store.apply(*app, tx, turn::post_msg::SetMode{turn::Mode::meeting()});
  EXPECT_TRUE(cells.mode.get() == turn::Mode::meeting());
  EXPECT_TRUE(cells.listen_switch->relisten.load());
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, turn::msg(turn::input::Press{}));

  store.apply(*app, tx, turn::post_msg::Editing{true});
  EXPECT_TRUE(cells.gate_keys->editing.load());
  store.speak(*app);
  EXPECT_TRUE(cells.busy->load());
  EXPECT_FALSE(cells.listen_switch->listening.load());
  store.apply(*app, tx, turn::post_msg::UpdateInstalled{"now", "later"});
  EXPECT_TRUE(cells.restart_pending->load());
  EXPECT_EQ(app->restarts(), 0);

  // The application's own cells kept their values.
  EXPECT_TRUE(state.mode.get() == turn::Mode::normal());
  EXPECT_FALSE(state.listen_switch->relisten.load());
  EXPECT_FALSE(state.listen_switch->listening.load());
  EXPECT_FALSE(state.gate_keys->editing.load());
}

// The page cannot be told of a change: the change does not happen, and nothing after the lock runs.
TEST_F(StoreTest, AFailedLockedEffectLeavesEveryCellAsItWas) {
  state.listen_switch->listening = true;
  app->fail_on("emit:ulo:mode");
  CoreWriter store(*app, tx, core_cells(state.mode, state.listen_switch, state.gate_keys, nullptr, nullptr));
  EXPECT_THROW(store.apply(*app, tx, turn::post_msg::SetMode{turn::Mode::dictate()}), std::exception);
  EXPECT_TRUE(state.mode.get() == turn::Mode::normal());
  EXPECT_FALSE(state.listen_switch->relisten.load());
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(fs::exists(root / "mode"));

  app->heal("emit:ulo:mode");
  store.apply(*app, tx, turn::post_msg::SetMode{turn::Mode::dictate()});
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
  EXPECT_TRUE(state.listen_switch->relisten.load());
  EXPECT_TRUE(rx.try_recv());
}

// Without start-up's flags the loop reads them as clear and writes none of them.
TEST_F(StoreTest, CellsNotGivenReadAsClearAndStayUnwritten) {
  CoreWriter store(*app, tx, core_cells(state.mode, nullptr, nullptr, nullptr, nullptr));
  store.speak(*app);
  store.apply(*app, tx, turn::post_msg::Editing{true});  // no gate keys to bring in line
  EXPECT_EQ(app->focusable_calls(), std::vector<bool>{true});
  EXPECT_TRUE(app->shortcuts().empty());
  store.apply(*app, tx, turn::post_msg::UpdateInstalled{"now", "later"});  // not busy: once its line was read
  EXPECT_EQ(app->restarts(), 0);
  store.apply(*app, tx, turn::post_msg::RestartDue{});
  EXPECT_EQ(app->restarts(), 1);
  store.apply(*app, tx, turn::post_msg::SetMode{turn::Mode::meeting()});  // not listening: no press
  EXPECT_TRUE(state.mode.get() == turn::Mode::meeting());
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
