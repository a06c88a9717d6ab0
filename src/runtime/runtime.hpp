#pragma once
// The runtime's owner: `main` makes one `Runtime` before any task runs and shuts it down last.
//
//   int main() {
//     ulo::rt::Runtime runtime;       // workers, blocking pool, timers
//     ...                             // spawn, post, sleep, block_on as usual
//     runtime.shutdown();             // or let it go out of scope
//   }
//
// Shutting down goes in this order: the stop signal is raised (work that selects on
// `stop_signal().stopped()` ends); the spawned tasks get up to `grace` to end; the timer thread
// ends; the workers stop and are joined; the blocking pool's idle threads end and are joined and
// a busy one gets up to `grace` to finish its job. A thread that is still busy after that is left
// to end on its own (it keeps what it uses alive) and is logged. Last, the frames of the tasks
// that have not ended are destroyed on the thread that shuts down (what they hold goes, their
// handles give nothing); a later wake of one finds nobody. Work posted after shutdown is dropped,
// and a task spawned with no runtime left is destroyed at once. Code that runs with no owner at
// all (a benchmark, a small tool) gets a runtime of its own on first use that lives until the
// process ends.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async.hpp"

namespace ulo::rt {

// Raised once, then stays raised; `stopped()` is a pollable ready from then on.
class StopSignal {
  struct State {
    std::mutex m;
    bool raised = false;
    WakerList wakers;
  };

public:
  StopSignal() : s_(std::make_shared<State>()) {}
  void raise() const {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(s_->m);
      if (s_->raised) return;
      s_->raised = true;
      ws = s_->wakers.take();
    }
    wake_all(std::move(ws));
  }
  bool raised() const {
    std::lock_guard l(s_->m);
    return s_->raised;
  }
  class Stopped {
  public:
    using Output = Unit;
    explicit Stopped(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<Unit> poll(const WakerPtr& w) {
      std::lock_guard l(s_->m);
      if (s_->raised) return Unit{};
      s_->wakers.add(w);
      return std::nullopt;
    }

  private:
    std::shared_ptr<State> s_;
  };
  Stopped stopped() const { return Stopped(s_); }

private:
  std::shared_ptr<State> s_;
};

class Runtime {
public:
  struct Options {
    unsigned workers = 0;                   // 0: the machine's threads, at least 4
    std::chrono::milliseconds grace{1000};  // how long shutdown waits for tasks and busy jobs
  };
  Runtime();
  explicit Runtime(Options o);
  // Shuts down when that has not been done yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops everything in the order above; later calls do nothing. Never call it from a task or a
  // job of this runtime.
  void shutdown();
  StopSignal stop_signal() const;
  // Spawned tasks that have not ended yet.
  std::size_t live_tasks() const;
  // Tasks that had not ended when shutdown had waited its grace, and that it destroyed.
  std::size_t tasks_destroyed() const;

  struct Core;

private:
  std::shared_ptr<Core> core_;
  bool shut_ = false;
};

// The running runtime's stop signal, a group's inside its tasks (runtime/task_group.hpp).
StopSignal stop_signal();
// True while a `Runtime` made by its owner is installed (not the one made on first use).
bool runtime_owned();

// A wait that the stop signal cuts short: the pollable's output, or nothing once `stop` is
// raised. The stop is looked at first, so that a loop whose waits are always ready still ends.
// A long-lived loop takes its runtime's signal once, when it starts:
//
//   auto stop = rt::stop_signal();
//   for (;;) {
//     auto nap = rt::until_stopped(rt::sleep_for(period), stop);
//     if (!co_await nap) co_return;  // the runtime is shutting down
//     ...
//   }
template <class P>
class UntilStopped {
public:
  using Output = std::optional<typename std::decay_t<P>::Output>;
  UntilStopped(P&& p, StopSignal stop) : p_(std::forward<P>(p)), stopped_(stop.stopped()) {}
  std::optional<Output> poll(const WakerPtr& w) {
    if (stopped_.poll(w)) return Output(std::nullopt);
    if (auto r = p_.poll(w)) return Output(std::move(*r));
    return std::nullopt;
  }

private:
  P p_;
  StopSignal::Stopped stopped_;
};
template <Pollable P>
auto until_stopped(P&& p, StopSignal stop) {
  return UntilStopped<P>(std::forward<P>(p), std::move(stop));
}

// For tests that wait on the runtime itself rather than on real time: spawned tasks alive now,
// and waits (at most `bound`, real time) until at most `n` are alive, or until more than `n`
// sleeps wait on the clock. True when it came to pass.
std::size_t live_tasks();
bool wait_live_tasks_at_most(std::size_t n, std::chrono::milliseconds bound);
bool wait_pending_sleeps_above(std::size_t n, std::chrono::milliseconds bound);

}  // namespace ulo::rt
