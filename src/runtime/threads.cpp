// Owned plain threads, and the count of those whose owner stopped waiting for them.
#include "runtime/threads.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/panic.hpp"

namespace ulo::rt {

namespace {

// Threads handed over by an owner whose bound passed, not ended yet (a count only: they are
// detached at the handover, as nobody waits for them any more).
std::atomic<std::size_t> g_left{0};

}  // namespace

namespace detail {

void left_running(std::thread t) {
  g_left.fetch_add(1);
  t.detach();
}

void left_thread_ended() { g_left.fetch_sub(1); }

std::size_t left_threads_running() { return g_left.load(); }

struct Owned {
  std::thread thread;
  std::stop_source stop;
};

struct ThreadSetState {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::thread::id, Owned> running;
  std::vector<std::thread> ended;
  bool stopping = false;

  // The thread's last step.
  void ended_now() {
    std::lock_guard l(m);
    auto it = running.find(std::this_thread::get_id());
    if (it == running.end()) {
      left_thread_ended();  // handed over by a join whose bound passed
      return;
    }
    ended.push_back(std::move(it->second.thread));
    running.erase(it);
    cv.notify_all();
  }
};

}  // namespace detail

ThreadSet::ThreadSet(std::chrono::milliseconds end_bound)
    : s_(std::make_shared<detail::ThreadSetState>()), end_bound_(end_bound) {}

ThreadSet::~ThreadSet() {
  request_stop();
  (void)join(end_bound_);
}

void ThreadSet::start_body(std::function<void(std::stop_token)> body) {
  std::vector<std::thread> done;
  {
    std::lock_guard l(s_->m);
    done = std::exchange(s_->ended, {});
    detail::Owned o;
    if (s_->stopping) o.stop.request_stop();
    auto token = o.stop.get_token();
    // The entry is made under the lock that the thread's last step takes, so it is found there.
    o.thread = std::thread([s = s_, body = std::move(body), token]() mutable {
      try {
        body(token);
      } catch (...) {
        entry_failed("owned thread", std::current_exception(), std::source_location::current());
      }
      body = nullptr;  // what the body holds goes before the thread counts as ended
      s->ended_now();
    });
    auto id = o.thread.get_id();
    s_->running.emplace(id, std::move(o));
  }
  for (auto& t : done) t.join();
}

void ThreadSet::request_stop() {
  std::lock_guard l(s_->m);
  s_->stopping = true;
  for (auto& [id, o] : s_->running) o.stop.request_stop();
}

std::size_t ThreadSet::join(std::chrono::milliseconds bound) {
  std::vector<std::thread> done;
  std::size_t left_count = 0;
  {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, bound, [&] { return s_->running.empty(); });
    done = std::exchange(s_->ended, {});
    left_count = s_->running.size();
    for (auto& [id, o] : s_->running) detail::left_running(std::move(o.thread));
    s_->running.clear();
  }
  for (auto& t : done) t.join();
  return left_count;
}

std::size_t ThreadSet::running() const {
  std::lock_guard l(s_->m);
  return s_->running.size();
}

}  // namespace ulo::rt
