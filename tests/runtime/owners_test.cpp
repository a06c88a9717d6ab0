// Work that belongs to someone: a task group stops only its own tasks and, at its join, sees them
// all end or gives up those that ignore the stop (which the runtime's end then destroys without a
// second wait); a set of plain threads is stopped and joined by its owner, and a thread that
// ignores the stop is kept, not detached, until it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"
#include "runtime/threads.hpp"

using namespace ulo;
using namespace std::chrono_literals;

namespace {

// A long-lived task of a group: waits for the stop it was given, then counts its end.
rt::Task<void> until_stop(rt::StopSignal stop, std::shared_ptr<std::atomic<int>> ended) {
  co_await stop.stopped();
  ++*ended;
}

// The same, with the stop the task finds for itself: its group's.
rt::Task<void> until_own_stop(std::shared_ptr<std::atomic<int>> ended) {
  auto stop = rt::stop_signal();
  co_await stop.stopped();
  ++*ended;
}

// A task that never looks at a stop.
rt::Task<void> deaf(rt::Notify never) {
  auto n = never.notified();
  co_await n;
}

bool wait_until(const std::function<bool()>& what, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!what()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(TaskGroup, AStopReachesOnlyItsOwnGroupAndTheJoinSeesEveryTaskEnd) {
  rt::Runtime runtime(rt::Runtime::Options{2, 2s});
  rt::TaskGroup a, b;
  auto a_ended = std::make_shared<std::atomic<int>>(0);
  auto b_ended = std::make_shared<std::atomic<int>>(0);
  // Both spellings of a spawn: a callable giving the task, and the task itself.
  // Both spellings of a spawn (a callable giving the task, and the task itself), and tasks that
  // take the stop given to them or the one they find.
  for (int i = 0; i < 3; ++i) {
    (void)a.spawn([stop = a.stop_signal(), a_ended]() { return until_stop(stop, a_ended); });
    (void)b.spawn(until_stop(b.stop_signal(), b_ended));
  }
  (void)a.spawn([a_ended]() { return until_own_stop(a_ended); });
  (void)b.spawn(until_own_stop(b_ended));
  // A task of no group finds the runtime's stop.
  auto loose_ended = std::make_shared<std::atomic<int>>(0);
  (void)rt::spawn(until_own_stop(loose_ended));
  EXPECT_EQ(a.live(), 4u);
  EXPECT_EQ(b.live(), 4u);

  a.stop();
  EXPECT_EQ(a.join(2s), 0u);
  EXPECT_EQ(a.live(), 0u);
  EXPECT_EQ(*a_ended, 4);
  // The other group's tasks, and the task of none, still wait: their signals did not rise.
  EXPECT_FALSE(b.stop_signal().raised());
  EXPECT_FALSE(runtime.stop_signal().raised());
  EXPECT_EQ(b.live(), 4u);
  EXPECT_EQ(*b_ended, 0);
  EXPECT_EQ(*loose_ended, 0);

  // The runtime's end reaches every group.
  runtime.shutdown();
  EXPECT_TRUE(b.stop_signal().raised());
  EXPECT_EQ(b.join(0ms), 0u);
  EXPECT_EQ(*b_ended, 4);
  EXPECT_EQ(*loose_ended, 1);
  EXPECT_EQ(runtime.tasks_destroyed(), 0u);
}

TEST(TaskGroup, ATaskThatIgnoresTheStopIsReportedAtTheJoinAndTheRuntimeDoesNotWaitForItAgain) {
  rt::Notify never;
  auto ended = std::make_shared<std::atomic<int>>(0);
  rt::JoinHandle<void> ignoring;
  std::chrono::steady_clock::duration took{};
  {
    rt::Runtime runtime(rt::Runtime::Options{2, 20s});
    rt::TaskGroup group;
    (void)group.spawn([stop = group.stop_signal(), ended]() { return until_stop(stop, ended); });
    ignoring = group.spawn([never]() { return deaf(never); });
    group.stop();
    EXPECT_EQ(group.join(100ms), 1u);
    EXPECT_EQ(*ended, 1);
    EXPECT_EQ(group.live(), 1u);
    // Given up once: a second join reports it again without waiting for it anew.
    EXPECT_EQ(group.join(0ms), 1u);

    auto start = std::chrono::steady_clock::now();
    runtime.shutdown();
    took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(runtime.tasks_destroyed(), 1u);
    EXPECT_EQ(group.live(), 0u);
  }
  // Not the runtime's grace of 20 s again: the owner's join already spent the wait.
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(ignoring.is_finished());
  EXPECT_FALSE(ignoring.wait());
}

TEST(TaskGroup, AGivenUpTaskThatEndsLeavesTheRuntimeWaitingForTheOthers) {
  rt::Runtime runtime(rt::Runtime::Options{2, 3s});
  rt::TaskGroup group;
  rt::Notify late, other;
  (void)group.spawn([late]() { return deaf(late); });
  EXPECT_EQ(group.join(10ms), 1u);
  // The given-up task ends by itself after all: a task outside the group that ends on the
  // runtime's stop is still waited for, not taken for the given-up one.
  late.notify_one();
  ASSERT_TRUE(wait_until([&] { return group.live() == 0; }, 2s));
  auto outside_ended = std::make_shared<std::atomic<int>>(0);
  (void)rt::spawn(until_stop(runtime.stop_signal(), outside_ended));
  runtime.shutdown();
  EXPECT_EQ(*outside_ended, 1);
  EXPECT_EQ(runtime.tasks_destroyed(), 0u);
}

// A part that is a task itself owns a group: what it starts for its callers, with `spawn_beside`,
// lands in the group of the task that called it; its blocking jobs count until they end; its end
// waits for all of it from the task, within a real-time bound, and gives up what ignores the stop.
TEST(TaskGroup, AnOwnerThatIsATaskHoldsWhatItStartsAndItsCallersWorkAndJoinsItFromTheTask) {
  rt::Runtime runtime(rt::Runtime::Options{3, 20s});
  auto ended = std::make_shared<std::atomic<int>>(0);
  rt::Notify never, release_job;
  struct Seen {
    std::size_t live_inside = 0;  // the owner's group while the caller's work runs
    bool beside_stopped = false;  // the work started beside saw the owner's stop
    int job_value = 0;
    std::size_t given_up = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto owner = [&]() -> rt::Task<void> {
    rt::TaskGroup tasks;
    auto job = tasks.spawn_blocking([release_job] {
      rt::block_poll(release_job.notified());
      return 7;
    });
    auto caller = [ended]() -> rt::Task<void> {
      // Started beside the running task: the same group, and its stop.
      (void)rt::spawn_beside([ended]() { return until_own_stop(ended); });
      co_return;
    };
    auto started = tasks.spawn(caller);
    co_await started;
    (void)wait_until([&] { return tasks.live() == 2; }, 2s);  // the job's watcher, the one beside
    seen->live_inside = tasks.live();
    release_job.notify_one();
    seen->job_value = (co_await job).value_or(0);
    tasks.stop();
    seen->given_up = co_await tasks.joined(2s);
    seen->beside_stopped = *ended == 1;
    // A task that ignores the stop is given up at the bound, which a paused clock would not hold.
    (void)tasks.spawn([never]() { return deaf(never); });
    seen->given_up += co_await tasks.joined(50ms);
  };
  auto h = rt::spawn(owner);
  ASSERT_TRUE(h.wait());
  EXPECT_EQ(seen->live_inside, 2u);
  EXPECT_EQ(seen->job_value, 7);
  EXPECT_TRUE(seen->beside_stopped);
  EXPECT_EQ(seen->given_up, 1u);
  // Outside a group's task, a spawn beside is the runtime's own.
  auto loose = std::make_shared<std::atomic<int>>(0);
  (void)rt::spawn_beside([loose]() { return until_own_stop(loose); });
  auto start = std::chrono::steady_clock::now();
  runtime.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the given-up task is not waited for again
  EXPECT_EQ(*loose, 1);
  EXPECT_EQ(runtime.tasks_destroyed(), 1u);
}

TEST(ThreadSet, TheOwnerStopsAndJoinsItsThreadsAndOnlyItsOwn) {
  std::atomic<int> ended{0};
  rt::ThreadSet mine;
  rt::ThreadSet other;
  auto body = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  mine.start(body);
  mine.start(body);
  other.start(body);
  EXPECT_EQ(mine.running(), 2u);
  mine.request_stop();
  EXPECT_EQ(mine.join(2s), 0u);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(other.running(), 1u);
  // A thread started after the stop sees it at once.
  mine.start(body);
  EXPECT_EQ(mine.join(2s), 0u);
  EXPECT_EQ(ended, 3);
  other.request_stop();
  EXPECT_EQ(other.join(2s), 0u);
  EXPECT_EQ(ended, 4);
}

TEST(ThreadSet, ThreadsThatEndByThemselvesAreJoinedAndAnExceptionIsReportedNotFatal) {
  rt::ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) set.start([&](std::stop_token) { ++ran; });
  set.start([](std::stop_token) { throw std::runtime_error("a body that fails"); });
  ASSERT_TRUE(wait_until([&] { return set.running() == 0; }, 2s));
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(set.join(0ms), 0u);
}

TEST(ThreadSet, AThreadThatIgnoresTheStopIsLetGoAtTheBoundAndCountedUntilItEnds) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::size_t left_before = rt::detail::left_threads_running();
  std::optional<rt::ThreadSet> set;
  set.emplace(50ms);
  set->start([release, ended](std::stop_token) {
    while (!*release) std::this_thread::sleep_for(1ms);
    *ended = true;
  });
  // The owner's end keeps its bound, and the thread goes on.
  auto start = std::chrono::steady_clock::now();
  set.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(rt::detail::left_threads_running(), left_before + 1);
  EXPECT_FALSE(*ended);
  *release = true;
  ASSERT_TRUE(wait_until([&] { return rt::detail::left_threads_running() == left_before; }, 2s));
  EXPECT_TRUE(*ended);
}
