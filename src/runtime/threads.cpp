// Owned plain threads, and the process's list of those whose owner stopped waiting for them.
#include "runtime/threads.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/panic.hpp"

namespace ulo::rt {

namespace {

struct LeftRunning {
  std::mutex m;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread> ended;
};
// Never destroyed: its threads may still run while the process exits.
LeftRunning& left() {
  static auto* l = new LeftRunning();
  return *l;
}

}  // namespace

namespace detail {

void left_running(std::thread t) {
  auto& l = left();
  std::lock_guard g(l.m);
  auto id = t.get_id();
  l.running.emplace(id, std::move(t));
}

bool left_thread_ended(std::thread::id id) {
  auto& l = left();
  std::lock_guard g(l.m);
  auto it = l.running.find(id);
  if (it == l.running.end()) return false;
  l.ended.push_back(std::move(it->second));
  l.running.erase(it);
  return true;
}

void reap_left_threads() {
  std::vector<std::thread> done;
  {
    auto& l = left();
    std::lock_guard g(l.m);
    done = std::exchange(l.ended, {});
  }
  for (auto& t : done) t.join();
}

std::size_t left_threads_running() {
  auto& l = left();
  std::lock_guard g(l.m);
  return l.running.size();
}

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
      (void)left_thread_ended(std::this_thread::get_id());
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
  detail::reap_left_threads();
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
  detail::reap_left_threads();
  return left_count;
}

std::size_t ThreadSet::running() const {
  std::lock_guard l(s_->m);
  return s_->running.size();
}

}  // namespace ulo::rt
