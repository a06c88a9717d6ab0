/*
 * Drives the coroutine runtime from plain test threads: tasks are started with spawn or run in
 * place with block_on and block_poll, and their results come back as optionals that are empty when
 * a task threw or a time limit ran out. Channels, watch cells and notifiers carry data and
 * wake-ups between the test thread and the tasks. Short sleeps before an is_finished check give a
 * task the chance to end too early; a correct runtime passes whatever the timing. The paused clock
 * has to be resumed before a later test sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "runtime/async.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

using namespace ulo;
using namespace std::chrono_literals;

TEST(Channel, EndsWhenLastSenderGoesAndWeakSendersDoNotKeepItOpen) {
  auto [tx, rx] = rt::channel<int>(4);
  auto tx2 = tx;
  auto weak = tx.downgrade();
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  tx.reset();
  EXPECT_EQ(tx2.try_send(2), rt::TrySend::Ok);
  // The upgraded sender is a temporary that goes at the end of this statement. Kept in a variable,
  // it would hold the channel open past tx2.reset().
  ASSERT_TRUE(weak.upgrade().has_value());
  tx2.reset();
  EXPECT_FALSE(weak.upgrade().has_value());
  // Items queued before the end are still delivered, then the end.
  auto got = rt::block_on([](rt::Receiver<int>& r) -> rt::Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await r.recv()) v.push_back(*x);
    co_return v;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, TrySendRefusesWhenFullAndWaitingSendResumesOnRoom) {
  auto [tx, rx] = rt::channel<int>(1);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Full);
  // spawn gets the lambda itself and not a finished task: the captured sender lives in the lambda,
  // which has to outlast the coroutine.
  auto sent = rt::spawn([tx = tx]() -> rt::Task<bool> { co_return co_await tx.send(3); });
  std::this_thread::sleep_for(50ms);
  // The queue of one still holds 1, so the send of 3 is suspended until the receive below makes
  // room.
  EXPECT_FALSE(sent.is_finished());
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(sent.wait(), std::optional<bool>(true));
  EXPECT_EQ(rx.recv_blocking(), 3);
  // A gone receiver makes sends fail quietly.
  rx.close();
  EXPECT_EQ(tx.try_send(4), rt::TrySend::Closed);
  EXPECT_FALSE(tx.send_blocking(5));
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  auto [tx, rx] = rt::channel<std::pair<int, int>>(8);
  std::vector<rt::JoinHandle<void>> hs;
  for (int p = 0; p < 4; ++p)
    hs.push_back(rt::spawn([tx = tx, p]() -> rt::Task<void> {
      for (int i = 0; i < 500; ++i) co_await tx.send({p, i});
    }));
  // The tasks hold their own copies. Left alive, this sender would keep the channel open and the
  // receive loop below would not end.
  tx.reset();
  std::vector<int> last(4, -1);
  int n = 0;
  while (auto v = rx.recv_blocking()) {
    // Items of different producers may mix freely, but within one producer the numbers go up by
    // one. Starting at -1 makes 0 the first expected.
    EXPECT_EQ(v->second, last[v->first] + 1);
    last[v->first] = v->second;
    ++n;
  }
  EXPECT_EQ(n, 2000);
}

TEST(Watch, SubscriberWaitsForAChangeAfterSubscribing) {
  rt::Watch<int> cell(1);
  auto sub = cell.subscribe();
  // Subscribing counts the current value as seen, so 1 is not reported as a change.
  EXPECT_FALSE(sub.has_changed());
  auto waiter = rt::spawn([&sub]() -> rt::Task<int> {
    co_await sub.changed();
    co_return sub.get();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waiter.is_finished());
  cell.set(7);
  EXPECT_EQ(waiter.wait(), std::optional<int>(7));
  // A change before the wait is not missed.
  cell.set(8);
  EXPECT_TRUE(rt::block_poll_for(sub.changed(), 1s).has_value());
  // The wait before this one used up the change to 8, so a second wait runs out.
  EXPECT_FALSE(rt::block_poll_for(sub.changed(), 20ms).has_value());
}

TEST(Notify, StoresOnePermit) {
  rt::Notify n;
  n.notify_one();
  // A second notify without a waiter adds nothing: one wait succeeds and the next runs out.
  n.notify_one();
  EXPECT_TRUE(rt::block_poll_for(n.notified(), 1s).has_value());
  EXPECT_FALSE(rt::block_poll_for(n.notified(), 20ms).has_value());
  // The notifier is captured by copy, so copies have to share one state for the call below to
  // reach this task. Should the task not be waiting yet, the stored permit covers it.
  auto waiter = rt::spawn([n]() -> rt::Task<void> { co_await n.notified(); });
  std::this_thread::sleep_for(20ms);
  n.notify_one();
  EXPECT_TRUE(waiter.wait());
}

// A task that waits on the notifier beside a queue for every item (the link writer's loop) must
// not leave one waiter record per round behind.
TEST(Notify, WaitersDoNotPileUpAcrossSelectRounds) {
  rt::Notify stop;
  auto [tx, rx] = rt::channel<int>(8);
  constexpr int kItems = 5000;
  auto reader = rt::spawn([stop, rx = std::move(rx)]() mutable -> rt::Task<int> {
    int got = 0;
    for (;;) {
      auto r = co_await rt::select(rx.recv(), stop.notified());
      // Index 1 is the stop branch; an empty item in branch 0 means that the channel has ended.
      if (r.index() == 1 || !std::get<0>(r)) break;
      ++got;
    }
    co_return got;
  });
  std::size_t most = 0;
  for (int i = 0; i < kItems; ++i) {
    bool sent = tx.send_blocking(int(i));
    ASSERT_TRUE(sent);
    most = std::max(most, stop.waiter_count());
  }
  // Replacing the last sender with an empty one ends the channel, which lets the reader leave its
  // loop.
  tx = rt::Sender<int>();
  EXPECT_EQ(reader.wait(), std::optional<int>(kItems));
  // The count is sampled while the reader runs, so a few records are allowed. One left per round
  // would bring it to thousands.
  EXPECT_LE(most, 4u);
  // Plain-thread waits that ran out leave nothing behind either.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(rt::block_poll_for(stop.notified(), 0ms).has_value());
  EXPECT_LE(stop.waiter_count(), 1u);
}

TEST(Select, FirstBranchIsRandomAndLosersLoseNothing) {
  std::set<std::size_t> seen;
  // Both branches are ready at once. With an even pick, 200 equal results in a row are practically
  // impossible.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    auto r = rt::block_poll(rt::select(rt::Ready<int>{1}, rt::Ready<int>{2}));
    seen.insert(r.index());
  }
  EXPECT_EQ(seen.size(), 2u);

  // A receive that loses the race keeps its item for the next receive.
  auto [tx, rx] = rt::channel<int>(4);
  rt::Notify stop;
  // The permit makes the stop branch ready; without it block_poll would wait forever on an empty
  // channel. A winning stop uses the permit up, so the loops put it back.
  stop.notify_one();
  for (int i = 0; i < 50; ++i) {
    auto r = rt::block_poll(rt::select(stop.notified(), rx.recv()));
    if (r.index() == 1) FAIL() << "empty channel cannot win";
    stop.notify_one();
  }
  tx.try_send(9);
  int got = 0;
  // Both branches are ready now, so the receive may lose some rounds, and 9 has to survive them.
  // With an even pick, losing all 20 has a chance of about one in a million.
  for (int i = 0; i < 20 && got == 0; ++i) {
    auto r = rt::block_poll(rt::select(stop.notified(), rx.recv()));
    if (r.index() == 1) got = *std::get<1>(r);
    else stop.notify_one();
  }
  EXPECT_EQ(got, 9);
}

TEST(Time, TimeoutAndPausedClock) {
  auto [tx, rx] = rt::channel<int>(1);
  // The outer optional is empty on a timeout, the inner one when the channel has ended. tx stays
  // alive, so only the timeout can end this receive.
  auto r = rt::block_on([](rt::Receiver<int>& empty) -> rt::Task<std::optional<std::optional<int>>> {
    co_return co_await rt::timeout(30ms, empty.recv());
  }(rx));
  EXPECT_FALSE(r.has_value());

  rt::pause_time();
  auto t0 = rt::now();
  // Counted before the spawn, so that a higher count shows the new sleep is registered. Advancing
  // the clock earlier would let the sleep start from the later time and miss its due moment.
  const auto sleeps = rt::pending_sleeps();
  auto slept = rt::spawn([]() -> rt::Task<void> { co_await rt::sleep_for(3600s); });
  ASSERT_TRUE(rt::wait_pending_sleeps_above(sleeps, 10s));
  rt::advance(3599s);
  // Not due yet: the sleep is still registered and unfired, so the task cannot have ended.
  EXPECT_GT(rt::pending_sleeps(), sleeps);
  EXPECT_FALSE(slept.is_finished());
  rt::advance(1s);
  EXPECT_TRUE(slept.wait());
  // Exact equality holds because the paused clock moves only by advance: 3599 + 1 seconds.
  EXPECT_EQ(rt::now() - t0, std::chrono::seconds(3600));
  rt::resume_time();
}

TEST(Tasks, ExceptionGivesNothingAndBlockingPoolGrows) {
  auto h = rt::spawn([]() -> rt::Task<int> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the exception is thrown inside the task
    // and not while the lambda is called.
    co_return 1;
  });
  EXPECT_EQ(h.wait(), std::nullopt);

  // Every job waits for the next one: only a growing pool finishes them.
  constexpr int n = 16;
  std::vector<std::shared_ptr<rt::Notify>> gates(n + 1);
  for (auto& g : gates) g = std::make_shared<rt::Notify>();
  std::vector<rt::JoinHandle<void>> jobs;
  for (int i = 0; i < n; ++i)
    jobs.push_back(rt::spawn_blocking([&, i] {
      // Job i waits for gate i + 1 and then opens gate i. Opening gate 16 below frees job 15, and
      // so on down to gate 0. With too few threads the first jobs would hold them all and the
      // chain would not start.
      rt::block_poll(gates[i + 1]->notified());
      gates[i]->notify_one();
    }));
  gates[n]->notify_one();
  EXPECT_TRUE(rt::block_poll_for(gates[0]->notified(), 10s).has_value());
  for (auto& j : jobs) EXPECT_TRUE(j.wait());

  // A blocking job may drive a task to completion.
  auto v = rt::spawn_blocking([] {
    return rt::block_on([]() -> rt::Task<int> {
      co_await rt::sleep_for(1ms);
      co_return 42;
    }());
  });
  EXPECT_EQ(v.wait(), std::optional<int>(42));
}
