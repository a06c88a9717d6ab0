#pragma once
// Task groups: the tasks of one owner (the composition root, a session), stopped by the group's
// own signal and joined by the owner with a bound.
#include <chrono>
#include <cstddef>
#include <memory>
#include <source_location>

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace ulo::rt {

namespace detail {
// Makes the running task one of the member's group: `stop_signal()` gives the group's inside it.
void enter_group(void* member);
// A task with its group membership in its own frame, which goes before the spawned frame's count:
// the runtime never sees a given-up task gone while it is still counted as given up.
template <class T>
Task<T> in_group(std::shared_ptr<void> member, Task<T> t) {
  enter_group(member.get());
  co_return co_await std::move(t);
}
inline Task<void> in_group(std::shared_ptr<void> member, Task<void> t) {
  enter_group(member.get());
  co_await std::move(t);
}
template <class F>
auto spawn_member(std::shared_ptr<void> member, F make, std::source_location where) {
  if constexpr (requires { typename detail::TaskValue<std::decay_t<F>>::type; }) {
    return rt::spawn(detail::in_group(std::move(member), std::move(make)), where);
  } else {
    return rt::spawn(
        [make = std::move(make), member = std::move(member)]() mutable {
          return detail::in_group(std::move(member), make());
        },
        where);
  }
}
// Ends with the blocking job it watches.
template <class T>
Task<void> until_ended(typename JoinHandle<T>::Ended ended) {
  co_await std::move(ended);
}
// A new member of the running task's group; none outside a group's task.
std::shared_ptr<void> enter_running_group();
// A new member of the running runtime's own group; none once every runtime has shut down.
std::shared_ptr<void> enter_runtime_group();
}  // namespace detail

// Tasks that belong to one owner (the composition root, a session): the owner spawns them here,
// stops them with the group's own signal and joins them with a bound at its end. Inside a task of
// the group, `rt::stop_signal()` gives the group's signal (a task that it spawns with `rt::spawn`
// has the runtime's again). The group's signal rises too when the runtime shuts down (or the
// group of the task that made it stops). A task still running once a join's bound has
// passed is given up: the runtime's shutdown destroys it (runtime.hpp) without waiting for it a
// second time, so that an owner's join and the runtime's end share one grace.
//
//   rt::TaskGroup tasks;
//   tasks.spawn([stop = tasks.stop_signal()]() -> rt::Task<void> { ... until_stopped(w, stop) ... });
//   tasks.spawn_blocking([] { ... });   // counted until the job has ended
//   ...
//   tasks.stop();
//   tasks.join(1s);  // the number of tasks given up (from a task: co_await tasks.joined(1s))
class TaskGroup {
public:
  TaskGroup();
  // Stops the group; waits for nothing.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // As `rt::spawn`, the task counted in this group until its frame is gone.
  template <class F>
  auto spawn(F make, std::source_location where = std::source_location::current()) {
    return detail::spawn_member(enter(), std::move(make), where);
  }
  // As `rt::spawn_blocking`, the job counted in this group until it has ended. A stop does not cut
  // a job short; a join gives up one still running as it gives up a task.
  template <class F>
  auto spawn_blocking(F f, std::source_location where = std::source_location::current()) {
    auto job = rt::spawn_blocking(std::move(f), where);
    using T = std::invoke_result_t<F&>;
    (void)spawn(detail::until_ended<T>(job.ended()), where);
    return job;
  }
  StopSignal stop_signal() const;
  void stop() const;
  // Waits up to `bound` for every task of the group to end; the number still running, given up.
  std::size_t join(std::chrono::milliseconds bound);
  // The same wait from a task (an owner that is a task itself): ready once every task of the group
  // has ended or `bound` has passed; the number given up. Never from a task of this group.
  Task<std::size_t> joined(std::chrono::milliseconds bound);
  // Tasks of the group not ended yet.
  std::size_t live() const;

  struct State;
  struct Member;

private:
  void link();
  std::shared_ptr<void> enter();
  std::shared_ptr<State> s_;
};

// Spawns into the group of the running task, so that what a part starts for its caller (a link's
// session, a hold's timer) belongs to the caller's owner. A caller in no group (a thread of its
// own, a test's body) has the runtime for its owner: the task goes in the runtime's own group,
// which the runtime's stop signal stops and its shutdown waits for (runtime.hpp).
template <class F>
auto spawn_beside(F make, std::source_location where = std::source_location::current()) {
  auto member = detail::enter_running_group();
  if (!member) member = detail::enter_runtime_group();
  if (!member) return rt::spawn(std::move(make), where);  // no runtime left: destroyed at once
  return detail::spawn_member(std::move(member), std::move(make), where);
}

}  // namespace ulo::rt
