// The worker pool (an Asio io_context run by a few threads), the growing pool for blocking work,
// the timer thread and the paused test clock.
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/async.hpp"
#include "runtime/io_context.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace ulo::rt {
namespace {

thread_local bool t_on_worker = false;

struct Workers {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  unsigned n;
  Workers() {
    n = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        t_on_worker = true;
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            entry_failed("worker job", std::current_exception(), std::source_location::current());
          }
        }
      });
  }
  // The pool lives for the whole process; its threads are detached at exit so that static
  // destruction never waits on a task that is blocked forever.
  ~Workers() {
    for (auto& t : threads) t.detach();
  }
};
Workers& workers() {
  static auto* w = new Workers();
  return *w;
}

// Blocking pool: a job takes an idle thread or starts a new one, so a job that waits for another
// job never starves it. Idle threads end after a while.
struct Blocking {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  unsigned idle = 0;
  unsigned total = 0;
  void post(std::function<void()> fn) {
    std::unique_lock l(m);
    jobs.push_back(std::move(fn));
    if (idle > jobs.size() - 1) {
      cv.notify_one();
      return;
    }
    ++total;
    l.unlock();
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock l(m);
    for (;;) {
      while (jobs.empty()) {
        ++idle;
        bool got = cv.wait_for(l, std::chrono::seconds(30), [&] { return !jobs.empty(); });
        --idle;
        if (!got) {
          --total;
          return;
        }
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      try {
        job();
      } catch (...) {
        entry_failed("blocking job", std::current_exception(), std::source_location::current());
      }
      l.lock();
    }
  }
};
Blocking& blocking() {
  static auto* b = new Blocking();
  return *b;
}

// Timers: one thread sleeps until the earliest deadline. With the clock paused only `advance`
// fires them.
struct Timers {
  std::mutex m;
  std::condition_variable cv;
  std::multimap<Clock::time_point, WakerPtr> q;
  bool paused = false;
  Clock::time_point frozen;
  std::thread th;
  Timers() {
    th = std::thread([this] { loop(); });
    th.detach();
  }
  Clock::time_point now_locked() const { return paused ? frozen : Clock::now(); }
  void add(Clock::time_point t, WakerPtr w) {
    std::lock_guard l(m);
    // Drop registrations of wakers that already fired (a select that went another way).
    for (auto it = q.begin(); it != q.end();) it = it->second->fired() ? q.erase(it) : std::next(it);
    bool first = q.empty() || t < q.begin()->first;
    q.emplace(t, std::move(w));
    if (first) cv.notify_all();
  }
  std::vector<WakerPtr> take_due_locked() {
    std::vector<WakerPtr> due;
    auto n = now_locked();
    while (!q.empty() && q.begin()->first <= n) {
      due.push_back(std::move(q.begin()->second));
      q.erase(q.begin());
    }
    return due;
  }
  void loop() {
    std::unique_lock l(m);
    for (;;) {
      auto due = take_due_locked();
      if (!due.empty()) {
        l.unlock();
        wake_all(std::move(due));
        l.lock();
        continue;
      }
      if (q.empty() || paused) {
        cv.wait(l);
      } else {
        // A copy: `add` may erase this entry while the lock is released.
        const auto next = q.begin()->first;
        cv.wait_until(l, next);
      }
    }
  }
};
Timers& timers() {
  static auto* t = new Timers();
  return *t;
}

}  // namespace

void post(std::function<void()> fn) { boost::asio::post(workers().io, std::move(fn)); }
unsigned worker_count() { return workers().n; }
bool on_worker() { return t_on_worker; }
void post_blocking(std::function<void()> fn) { blocking().post(std::move(fn)); }
boost::asio::io_context& io_context() { return workers().io; }

Clock::time_point now() {
  auto& t = timers();
  std::lock_guard l(t.m);
  return t.now_locked();
}

std::optional<Unit> Sleep::poll(const WakerPtr& w) {
  auto& t = timers();
  {
    std::lock_guard l(t.m);
    if (t.now_locked() >= deadline_) return Unit{};
  }
  t.add(deadline_, w);
  return std::nullopt;
}

void pause_time() {
  auto& t = timers();
  std::lock_guard l(t.m);
  if (!t.paused) {
    t.frozen = Clock::now();
    t.paused = true;
  }
}
void resume_time() {
  auto& t = timers();
  std::lock_guard l(t.m);
  t.paused = false;
  t.cv.notify_all();
}
bool time_paused() {
  auto& t = timers();
  std::lock_guard l(t.m);
  return t.paused;
}
void advance(Clock::duration d) {
  auto& t = timers();
  std::vector<WakerPtr> due;
  {
    std::lock_guard l(t.m);
    if (!t.paused) return;
    t.frozen += d;
    due = t.take_due_locked();
  }
  wake_all(std::move(due));
}
std::size_t pending_sleeps() {
  auto& t = timers();
  std::lock_guard l(t.m);
  return std::count_if(t.q.begin(), t.q.end(), [](auto& e) { return !e.second->fired(); });
}

namespace detail {
unsigned random_below(unsigned n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<unsigned>(0, n - 1)(gen);
}
void log_task_failure(const char* what, std::exception_ptr e, std::source_location where) {
  entry_failed(what, std::move(e), where);
}
}  // namespace detail

}  // namespace ulo::rt
