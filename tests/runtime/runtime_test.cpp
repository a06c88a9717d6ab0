// The runtime's owner and its own races: shutdown in order, a task destroyed while it waits, a
// wake that races a poll, select polling a branch that lost before, a time-out that meets the
// value it waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <exception>
#include <thread>

#include "runtime/async.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/paused_clock.hpp"

using namespace ulo;
using namespace std::chrono_literals;

namespace {

// A coroutine the test starts and destroys by hand (no spawned task: the test is its only
// owner, and it destroys the frame while wakes are on their way).
struct Manual {
  struct promise_type {
    Manual get_return_object() { return Manual{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

// A pollable that is never ready and counts the polls that come after its task was destroyed.
struct Spurious {
  struct State {
    std::mutex m;
    rt::WakerList wakers;
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_polls{0};
    void wake_all() {
      std::vector<rt::WakerPtr> ws;
      {
        std::lock_guard l(m);
        ws = wakers.take();
      }
      rt::wake_all(std::move(ws));
    }
  };
  using Output = rt::Unit;
  std::shared_ptr<State> s;
  std::optional<rt::Unit> poll(const rt::WakerPtr& w) {
    if (s->destroyed) ++s->late_polls;
    std::lock_guard l(s->m);
    s->wakers.add(w);
    return std::nullopt;
  }
};

Manual wait_for_item(rt::Receiver<int>& rx, std::atomic<bool>& resumed) {
  auto next = rx.recv();
  auto got = co_await next;
  (void)got;
  resumed = true;
}

Manual wait_forever(Spurious p) { co_await p; }

}  // namespace

TEST(RuntimeOwner, ShutdownStopsTasksThroughTheStopSignalAndJoinsThePools) {
  std::atomic<bool> job_done{false};
  rt::JoinHandle<bool> stopped;
  rt::JoinHandle<void> job;
  {
    rt::Runtime runtime(rt::Runtime::Options{2, 10s});
    EXPECT_TRUE(rt::runtime_owned());
    // A long-lived task ends when the stop signal rises.
    rt::Notify never;
    stopped = rt::spawn([stop = runtime.stop_signal(), never]() -> rt::Task<bool> {
      auto either = rt::select(never.notified(), stop.stopped());
      auto r = co_await either;
      co_return r.index() == 1;
    });
    // A blocking job under way is waited for.
    std::atomic<bool> started{false};
    job = rt::spawn_blocking([&] {
      started = true;
      rt::block_poll(runtime.stop_signal().stopped());
      job_done = true;
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(runtime.live_tasks(), 1u);
    runtime.shutdown();
    EXPECT_EQ(runtime.live_tasks(), 0u);
    EXPECT_TRUE(job_done);
    EXPECT_TRUE(runtime.stop_signal().raised());
    runtime.shutdown();  // a second call does nothing
  }
  EXPECT_EQ(stopped.wait(), std::optional<bool>(true));
  EXPECT_TRUE(job.wait());
  // The runtime behind it (the test program's) takes over again.
  auto after = rt::spawn([]() -> rt::Task<int> { co_return 5; });
  EXPECT_EQ(after.wait(), std::optional<int>(5));
  EXPECT_FALSE(rt::stop_signal().raised());
}

TEST(RuntimeOwner, ShutdownIsBoundedWhenATaskIgnoresTheStopSignal) {
  rt::Notify never;
  rt::Runtime runtime(rt::Runtime::Options{2, 50ms});
  auto waiting = rt::spawn([never]() -> rt::Task<void> {
    auto n = never.notified();
    co_await n;
  });
  runtime.shutdown();  // returns: the task that still waits is destroyed, no thread runs for it
  EXPECT_EQ(runtime.live_tasks(), 0u);
  EXPECT_EQ(runtime.tasks_destroyed(), 1u);
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_FALSE(waiting.wait());  // it gives nothing
}

namespace {
// Where and how often the objects that a task holds went, for the frames shutdown destroys.
struct Witness {
  std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::thread::id> thread = std::make_shared<std::thread::id>();
};
struct Tracked {
  Witness w;
  explicit Tracked(Witness x) : w(std::move(x)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    *w.thread = std::this_thread::get_id();
    ++*w.ends;
  }
};
}  // namespace

// What a task that never ends holds, in its captures, in its own frame and in a task it awaits,
// goes when the runtime shuts down, on the thread that shuts it down; its handle gives nothing.
TEST(RuntimeOwner, ShutdownDestroysTheFramesOfTasksThatDidNotEnd) {
  auto held = std::make_shared<int>(1);
  Witness local, inner;
  rt::Notify never;
  std::atomic<bool> waits{false};
  rt::JoinHandle<int> waiting;
  {
    rt::Runtime runtime(rt::Runtime::Options{2, 50ms});
    waiting = rt::spawn([held, local, inner, never, &waits]() -> rt::Task<int> {
      Tracked mine(local);
      auto deeper = [](Witness w, rt::Notify n, std::atomic<bool>& flag) -> rt::Task<void> {
        Tracked theirs(w);
        auto wait = n.notified();
        flag = true;
        co_await wait;
      };
      co_await deeper(inner, never, waits);
      co_return 1;
    });
    while (!waits) std::this_thread::yield();
    EXPECT_EQ(held.use_count(), 2);
    runtime.shutdown();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(local.ends->load(), 1);
    EXPECT_EQ(inner.ends->load(), 1);
    EXPECT_EQ(*local.thread, std::this_thread::get_id());
    EXPECT_EQ(*inner.thread, std::this_thread::get_id());
    EXPECT_EQ(runtime.tasks_destroyed(), 1u);
    EXPECT_EQ(runtime.live_tasks(), 0u);
  }
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_EQ(waiting.wait(), std::optional<int>());
  // A wake that comes later finds nobody.
  never.notify_one();
  EXPECT_EQ(local.ends->load(), 1);
}

// Destroying one leftover task wakes others (its channel closes, the handle one awaits finishes):
// a woken task is not resumed, only destroyed in its turn, and no wake reaches a frame that has
// gone. Many rounds, so that the wakes meet the destruction at every point.
TEST(RuntimeOwner, LeftoverTasksThatWakeEachOtherAreDestroyedWithoutResuming) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> resumed{0}, waiting{0};
    Witness held;
    {
      rt::Runtime runtime(rt::Runtime::Options{2, 0ms});
      auto [tx, rx] = rt::channel<int>(1);
      rt::Notify never;
      auto sender = rt::spawn([tx = std::move(tx), never, held, &waiting]() -> rt::Task<void> {
        Tracked t(held);
        auto wait = never.notified();
        ++waiting;
        co_await wait;
      });
      auto receiver = rt::spawn([rx = std::move(rx), held, &resumed, &waiting]() mutable -> rt::Task<void> {
        Tracked t(held);
        auto next = rx.recv();
        ++waiting;
        (void)co_await next;
        ++resumed;
      });
      auto joiner = rt::spawn([s = std::move(sender), held, &resumed, &waiting]() mutable -> rt::Task<void> {
        Tracked t(held);
        ++waiting;
        (void)co_await s;
        ++resumed;
      });
      while (waiting < 3) std::this_thread::yield();
      runtime.shutdown();
      EXPECT_EQ(runtime.tasks_destroyed(), 3u) << "round " << round;
      EXPECT_EQ(runtime.live_tasks(), 0u) << "round " << round;
      EXPECT_EQ(held.ends->load(), 3) << "round " << round;
      ASSERT_TRUE(receiver.is_finished() && joiner.is_finished()) << "round " << round;
      EXPECT_FALSE(receiver.wait()) << "round " << round;
      EXPECT_FALSE(joiner.wait()) << "round " << round;
    }
    // Wakes posted to the runtime behind this one have run out.
    auto drained = rt::spawn([]() -> rt::Task<void> {
      auto hop = rt::yield_now();
      co_await hop;
    });
    drained.wait();
    EXPECT_EQ(resumed.load(), 0) << "round " << round;
  }
}

// A task whose step still runs when the workers are given up on is not destroyed under it: it
// stays with the thread that runs it and goes on once that step ends.
TEST(RuntimeOwner, ShutdownLeavesATaskWhoseStepStillRuns) {
  std::atomic<bool> inside{false}, release{false}, after{false};
  rt::JoinHandle<void> busy;
  {
    rt::Runtime runtime(rt::Runtime::Options{1, 0ms});
    busy = rt::spawn([&]() -> rt::Task<void> {
      inside = true;
      while (!release) std::this_thread::sleep_for(1ms);  // holds its worker
      after = true;
      co_return;
    });
    while (!inside) std::this_thread::yield();
    runtime.shutdown();
    EXPECT_EQ(runtime.tasks_destroyed(), 0u);
    EXPECT_FALSE(after);
    release = true;
    EXPECT_TRUE(busy.wait());
    EXPECT_TRUE(after);
  }
}

TEST(RuntimeRaces, ATaskDestroyedWhileWaitingLosesNoItemAndIsNotResumed) {
  auto [tx, rx] = rt::channel<int>(4);
  std::atomic<bool> resumed{false};
  auto m = wait_for_item(rx, resumed);
  ASSERT_FALSE(m.h.done());
  m.h.destroy();
  ASSERT_EQ(tx.try_send(5), rt::TrySend::Ok);
  // The wake finds nobody; the item stays for the next receiver.
  EXPECT_EQ(rx.recv_blocking_for(5s), std::optional<int>(5));
  EXPECT_FALSE(resumed);
}

TEST(RuntimeRaces, WakesRacingTheDestructionOfAWaitingTaskNeverPollItAgain) {
  for (int round = 0; round < 200; ++round) {
    auto s = std::make_shared<Spurious::State>();
    auto m = wait_forever(Spurious{s});
    std::atomic<bool> go{true};
    std::thread waker([&] {
      while (go) s->wake_all();
    });
    std::this_thread::yield();
    m.h.destroy();
    s->destroyed = true;
    // Retries already on their way run out; none may poll the destroyed task's pollable.
    for (int i = 0; i < 100; ++i) s->wake_all();
    go = false;
    waker.join();
    auto drained = rt::spawn([]() -> rt::Task<void> {
      auto hop = rt::yield_now();
      co_await hop;
    });
    drained.wait();
    EXPECT_EQ(s->late_polls.load(), 0) << "round " << round;
  }
}

// Each item is sent while the task may be between its failed poll and its sleep: a lost wake
// leaves the exchange waiting.
TEST(RuntimeRaces, AWakeRacingAPollIsNeverLost) {
  auto [to_task, task_rx] = rt::channel<int>(1);
  auto [to_thread, thread_rx] = rt::channel<int>(1);
  constexpr int kRounds = 5000;
  auto echo = rt::spawn([rx = std::move(task_rx), tx = std::move(to_thread)]() mutable -> rt::Task<int> {
    int n = 0;
    for (;;) {
      auto next = rx.recv();
      auto v = co_await next;
      if (!v) break;
      auto op = tx.send(int(*v));
      co_await op;
      ++n;
    }
    co_return n;
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(to_task.send_blocking(int(i)));
    auto back = thread_rx.recv_blocking_for(10s);
    ASSERT_EQ(back, std::optional<int>(i)) << "round " << i;
  }
  to_task.reset();
  EXPECT_EQ(echo.wait(), std::optional<int>(kRounds));
}

// Two producers into one select loop: the branch that lost a round is polled again in the next
// and gives its item then, so nothing is lost or doubled and no waiter records pile up.
TEST(RuntimeRaces, SelectPollsTheLoserAgainAndLosesNothing) {
  auto [a_tx, a_rx] = rt::channel<int>(2);
  auto [b_tx, b_rx] = rt::channel<int>(2);
  rt::Notify stop;
  constexpr int kEach = 2000;
  auto reader = rt::spawn([a = std::move(a_rx), b = std::move(b_rx)]() mutable -> rt::Task<std::pair<long, long>> {
    long sa = 0, sb = 0;
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto both = rt::select(a.recv(), b.recv());
      auto r = co_await both;
      if (r.index() == 0) {
        if (auto v = std::get<0>(r)) sa += *v;
        else a_open = false;
      } else {
        if (auto v = std::get<1>(r)) sb += *v;
        else b_open = false;
      }
    }
    // One side ended: the other's rest still arrives.
    while (a_open) {
      auto next = a.recv();
      auto v = co_await next;
      if (v) sa += *v;
      else a_open = false;
    }
    while (b_open) {
      auto next = b.recv();
      auto v = co_await next;
      if (v) sb += *v;
      else b_open = false;
    }
    co_return std::pair<long, long>{sa, sb};
  });
  std::thread pa([tx = std::move(a_tx)]() mutable {
    for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(tx.send_blocking(int(i)));
  });
  std::thread pb([tx = std::move(b_tx)]() mutable {
    for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(tx.send_blocking(int(-i)));
  });
  pa.join();
  pb.join();
  long want = long(kEach) * (kEach + 1) / 2;
  EXPECT_EQ(reader.wait(), (std::optional<std::pair<long, long>>({want, -want})));
}

// The deadline and the value come at the same moment: either the value is taken or it stays in
// the queue, never both and never neither.
TEST(RuntimeRaces, ATimeOutMeetingItsValueLosesNothing) {
  ulo_test::PausedClock clock;
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = rt::channel<int>(1);
    auto before = rt::pending_sleeps();
    auto waiter = rt::spawn([&rx]() -> rt::Task<std::optional<std::optional<int>>> {
      auto t = rt::timeout(10s, rx.recv());
      co_return co_await t;
    });
    ASSERT_TRUE(ulo_test::wait_sleeping(before));
    std::thread sender([&tx] { (void)tx.try_send(7); });
    rt::advance(10s);
    sender.join();
    auto r = waiter.wait();
    ASSERT_TRUE(r.has_value());
    bool taken = r->has_value();
    bool left = rx.try_recv().has_value();
    EXPECT_NE(taken, left) << "round " << round;
    if (taken) {
      EXPECT_EQ(**r, std::optional<int>(7));
    }
  }
}

// A wait the stop signal cuts short: the value passes while the signal is down; once it is
// raised the wait gives nothing, even where the value is ready too, and a waiting task is woken.
TEST(RuntimeOwner, UntilStoppedGivesTheValueOrNothingOnceStopped) {
  rt::StopSignal stop;
  EXPECT_EQ(rt::block_poll(rt::until_stopped(rt::Ready<int>{7}, stop)), std::optional<int>(7));

  rt::Notify never;
  auto waiting = rt::spawn([stop, never]() -> rt::Task<bool> {
    auto cut = rt::until_stopped(never.notified(), stop);
    auto r = co_await cut;
    co_return !r.has_value();
  });
  stop.raise();
  EXPECT_EQ(waiting.wait(), std::optional<bool>(true));
  EXPECT_EQ(rt::block_poll(rt::until_stopped(rt::Ready<int>{7}, stop)), std::optional<int>());
}
