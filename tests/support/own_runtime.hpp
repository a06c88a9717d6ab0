#pragma once
// A runtime of a test's own, installed in front of the suite's while it lives: what the test
// spawns runs on it, and shutting it down ends that work (long-lived loops end on its stop
// signal) before the objects the work uses go. Declare it after those objects, so that it goes
// first, and before a PausedClock, which pauses the runtime installed when it is made.
//
//   ulo_test::OwnRuntime own;
//   auto loop = rt::spawn(...);
//   ...
//   EXPECT_TRUE(own.shut_down());   // every task it ran has ended
//   EXPECT_TRUE(loop.is_finished());
#include <chrono>
#include <cstddef>

#include "runtime/runtime.hpp"

namespace ulo_test {

class OwnRuntime {
public:
  // The grace is only an upper bound: shutting down returns as soon as the tasks have ended.
  explicit OwnRuntime(std::chrono::milliseconds grace = std::chrono::seconds(10))
      : rt_(ulo::rt::Runtime::Options{0, grace}) {}
  OwnRuntime(const OwnRuntime&) = delete;
  OwnRuntime& operator=(const OwnRuntime&) = delete;

  // Shuts it down (later calls do nothing); true when every task it ran has ended by itself
  // (none was left for shutdown to destroy).
  bool shut_down() {
    rt_.shutdown();
    return rt_.live_tasks() == 0 && rt_.tasks_destroyed() == 0;
  }
  std::size_t live_tasks() const { return rt_.live_tasks(); }
  ulo::rt::StopSignal stop_signal() const { return rt_.stop_signal(); }

private:
  ulo::rt::Runtime rt_;
};

}  // namespace ulo_test
