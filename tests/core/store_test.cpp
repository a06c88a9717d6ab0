// The core store: where it publishes, what a failed locked effect leaves, and cells it was not
// given.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/core/store.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = ulo::rt;
namespace turn = ulo_lib::turn;
using namespace ulo_lib;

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

// A store built over cells of its own writes those, never the application's.
TEST_F(StoreTest, PublishesIntoTheCellsItIsGiven) {
  CoreCells cells{Guarded<turn::Mode>(turn::Mode::normal()), std::make_shared<Switch>(), std::make_shared<GateKeys>(),
                  make_flag(false), make_flag(false)};
  cells.listen_switch->listening = true;
  CoreStore store(cells);

  store.apply(*app, tx, turn::cmsg::SetMode{turn::Mode::meeting()});
  EXPECT_TRUE(cells.mode.get() == turn::Mode::meeting());
  EXPECT_TRUE(cells.listen_switch->relisten.load());
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, turn::msg(turn::ev::Press{}));

  store.apply(*app, tx, turn::cmsg::Editing{true});
  EXPECT_TRUE(cells.gate_keys->editing.load());
  store.apply(*app, tx, turn::cmsg::TurnMoved{true, false});
  EXPECT_TRUE(cells.busy->load());
  EXPECT_FALSE(cells.listen_switch->listening.load());
  store.apply(*app, tx, turn::cmsg::UpdateInstalled{"now", "later"});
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
  auto store = CoreStore::of(*app);
  EXPECT_THROW(store.apply(*app, tx, turn::cmsg::SetMode{turn::Mode::dictate()}), std::exception);
  EXPECT_TRUE(state.mode.get() == turn::Mode::normal());
  EXPECT_FALSE(state.listen_switch->relisten.load());
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(fs::exists(root / "mode"));

  app->heal("emit:ulo:mode");
  store.apply(*app, tx, turn::cmsg::SetMode{turn::Mode::dictate()});
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
  EXPECT_TRUE(state.listen_switch->relisten.load());
  EXPECT_TRUE(rx.try_recv());
}

// Without start-up's flags the store reads them as clear and writes none of them.
TEST_F(StoreTest, CellsNotGivenReadAsClearAndStayUnwritten) {
  CoreStore store(CoreCells{state.mode, nullptr, nullptr, nullptr, nullptr});
  store.apply(*app, tx, turn::cmsg::TurnMoved{true, true});
  store.apply(*app, tx, turn::cmsg::Editing{true});  // no gate keys to bring in line
  EXPECT_EQ(app->focusable_calls(), std::vector<bool>{true});
  EXPECT_TRUE(app->shortcuts().empty());
  store.apply(*app, tx, turn::cmsg::UpdateInstalled{"now", "later"});  // not busy: at once
  EXPECT_EQ(app->restarts(), 1);
  store.apply(*app, tx, turn::cmsg::SetMode{turn::Mode::meeting()});  // not listening: no press
  EXPECT_TRUE(state.mode.get() == turn::Mode::meeting());
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
