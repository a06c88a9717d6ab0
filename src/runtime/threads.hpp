#pragma once
// Plain threads that belong to someone: the part that starts a thread holds the set it goes in,
// asks its threads to stop and joins them when it ends.
//
//   rt::ThreadSet threads_;                                    // a member of the owner
//   threads_.start([](std::stop_token stop) { ... });          // throws std::system_error
//   ...
//   threads_.request_stop();                                   // the owner's end (the
//   threads_.join(bound);                                      // destructor does both)
//
// A thread that has ended is joined at the next start or join. One still running once a join's
// bound has passed is let go (detached and counted until it ends): nobody waits for it any more,
// and one still running when the process exits ends with it. So an owner's end waits at most its
// bound.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

namespace ulo::rt {

namespace detail {
struct ThreadSetState;
}  // namespace detail

class ThreadSet {
public:
  static constexpr std::chrono::milliseconds kEndBound{1000};
  // `end_bound`: how long the destructor waits for the threads to end.
  explicit ThreadSet(std::chrono::milliseconds end_bound = kEndBound);
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `body(std::stop_token)` on a thread of its own (what it holds goes on that thread); the
  // token is stopped by `request_stop` (at once when that came first). Throws std::system_error
  // when no thread can start.
  template <class F>
  void start(F body) {
    auto held = std::make_shared<F>(std::move(body));
    start_body([held](std::stop_token stop) { (*held)(std::move(stop)); });
  }
  // Asks every thread of the set to stop, and every one started later.
  void request_stop();
  // Waits up to `bound` for every thread to end and joins them; the number still running, which
  // are left to end on their own.
  std::size_t join(std::chrono::milliseconds bound);
  // Threads started and not yet ended.
  std::size_t running() const;

private:
  void start_body(std::function<void(std::stop_token)> body);
  std::shared_ptr<detail::ThreadSetState> s_;
  std::chrono::milliseconds end_bound_;
};

namespace detail {
// The threads let go by an owner whose bound passed. `left_running` takes such a thread (and lets
// it go); the thread, as its last step, calls `left_thread_ended`.
void left_running(std::thread t);
void left_thread_ended();
std::size_t left_threads_running();
}  // namespace detail

}  // namespace ulo::rt
