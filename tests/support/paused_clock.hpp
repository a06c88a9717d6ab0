#pragma once
// The runtime's paused test clock for one scope, and a wait for a task to go to sleep on it.
#include <chrono>
#include <cstddef>
#include <thread>

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace ulo_test {

// Pauses the clock while it lives. With `run_out_leftovers`, timers left over by earlier work
// (such as the caption line's 8 s timers) are run out on entry and on exit, so that counting
// sleeping tasks sees only the test's own.
class PausedClock {
public:
  explicit PausedClock(bool run_out_leftovers = false) : run_out_(run_out_leftovers) {
    ulo::rt::pause_time();
    if (run_out_) run_out();
  }
  ~PausedClock() {
    if (run_out_) run_out();
    ulo::rt::resume_time();
  }
  PausedClock(const PausedClock&) = delete;
  PausedClock& operator=(const PausedClock&) = delete;
  static void run_out() {
    ulo::rt::advance(std::chrono::hours(24));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

private:
  bool run_out_;
};

// Waits (real time, at most 10 s) until more sleeps wait than `before`: a task has gone to sleep
// on the clock. The runtime wakes this wait when a sleep is registered.
inline bool wait_sleeping(std::size_t before) {
  return ulo::rt::wait_pending_sleeps_above(before, std::chrono::seconds(10));
}

// Waits (real time, at most 10 s) until no more than `n` spawned tasks are alive: the tasks
// started since are done.
inline bool wait_tasks_done(std::size_t n) { return ulo::rt::wait_live_tasks_at_most(n, std::chrono::seconds(10)); }

}  // namespace ulo_test
