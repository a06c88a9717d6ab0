// Calls that wait for the main thread, around the end of its loop: once the loop has ended nothing
// runs what is queued, so a waiting caller must be let go (at once, or at the loop's end) and its
// work must never run later, when its caller has gone.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "framework/application.hpp"
#include "platform/desktop.hpp"

namespace fw = ulo::fw;
namespace pf = ulo::platform;
using namespace std::chrono_literals;

namespace {

bool have_desktop() { return pf::init_desktop().ok(); }

// A call made on a thread of its own; the answer, or none when the call still waits after `bound`
// (the thread is then left behind: the process ends with the test binary).
struct Outcome {
  bool answered = false;
  bool ran = false;  // the work ran before the answer
  std::string error;
  std::shared_ptr<std::atomic<bool>> ran_flag;  // whether it has run by now
};
Outcome call_from_thread(std::chrono::milliseconds bound, std::function<void()> before = {}) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<ulo::Result<void>>>();
  auto answer = done->get_future();
  std::thread([ran, done, before] {
    if (before) before();
    done->set_value(fw::run_on_main_and_wait([ran] { ran->store(true); }));
  }).detach();
  Outcome o;
  o.ran_flag = ran;
  if (answer.wait_for(bound) != std::future_status::ready) return o;
  auto r = answer.get();
  o.answered = true;
  o.ran = ran->load();
  if (!r) o.error = r.error().message();
  return o;
}

// Runs the loop until `job` (run on it) has asked it to end.
void run_loop_with(std::function<void()> job) {
  pf::post_to_main(std::move(job));
  pf::run_desktop_loop();
}

}  // namespace

TEST(MainLoopEnd, CallsRunWhileTheLoopRunsAndCarryTheirException) {
  if (!have_desktop()) GTEST_SKIP() << "no display";
  Outcome o;
  std::string thrown;
  run_loop_with([&] {
    std::thread([&] {
      o = call_from_thread(10s);
      try {
        (void)fw::run_on_main_and_wait([] { throw std::runtime_error("from the main thread"); });
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      pf::quit_desktop_loop();
    }).detach();
  });
  EXPECT_TRUE(o.answered);
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(thrown, "from the main thread");
}

// The program's end: the main thread, its loop over, waits for a worker that wants the main thread.
TEST(MainLoopEnd, ACallAfterTheLoopHasEndedFailsAtOnce) {
  if (!have_desktop()) GTEST_SKIP() << "no display";
  run_loop_with([] { pf::quit_desktop_loop(); });
  auto o = call_from_thread(10s);
  ASSERT_TRUE(o.answered) << "the call waits for a loop that has ended";
  EXPECT_FALSE(o.ran);
  EXPECT_EQ(o.error, fw::main_loop_ended_text());
  // Inline on the main thread it still runs: that thread is there.
  bool inline_ran = false;
  EXPECT_TRUE(fw::run_on_main_and_wait([&] { inline_ran = true; }).ok());
  EXPECT_TRUE(inline_ran);
}

// A call queued when the loop ends: the loop is told to end by a source that outranks the queue,
// so the queue is not drained again before the loop returns.
TEST(MainLoopEnd, ACallStillQueuedAtTheEndIsLetGoAndNeverRunsLater) {
  if (!have_desktop()) GTEST_SKIP() << "no display";
  std::future<Outcome> pending;
  std::atomic<bool> calling{false};
  struct Ctx {
    std::future<Outcome>* pending;
    std::atomic<bool>* calling;
  } ctx{&pending, &calling};
  g_timeout_add_full(
      G_PRIORITY_HIGH, 0,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        auto* flag = c->calling;
        *c->pending = std::async(std::launch::async, [flag] {
          return call_from_thread(10s, [flag] { flag->store(true); });
        });
        // The call is made while this source holds the main thread; then the loop ends.
        while (!flag->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &ctx, nullptr);
  pf::run_desktop_loop();
  auto o = pending.get();
  ASSERT_TRUE(o.answered) << "the call waits for a loop that has ended";
  EXPECT_FALSE(o.ran);
  EXPECT_EQ(o.error, fw::main_loop_ended_text());
  // The loop again: calls run once more, and the one given up on stays undone.
  Outcome again;
  run_loop_with([&] {
    std::thread([&] {
      again = call_from_thread(10s);
      pf::quit_desktop_loop();
    }).detach();
  });
  EXPECT_TRUE(again.answered);
  EXPECT_TRUE(again.ran);
  EXPECT_FALSE(o.ran_flag->load());
}
