// The runtime and its owner: the worker pool (an Asio io_context run by a few threads), the
// growing pool for blocking work, the timer thread and the paused test clock.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/io_context.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/task_group.hpp"
#include "runtime/threads.hpp"

namespace ulo::rt {
namespace {

using Ms = std::chrono::milliseconds;

struct Workers;
// The pool a worker thread runs for (kept alive by the thread itself).
thread_local Workers* t_workers = nullptr;

// Threads of a pool that end by themselves: each reports its end, and `join_for` joins those that
// ended within the bound and lets the others go (runtime/threads.hpp).
struct Ending {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread> ended;
  bool abandoned = false;  // after the bound: a thread that ends now is let go

  // Called by the thread as its last step, with `m` held.
  void ended_locked() {
    auto id = std::this_thread::get_id();
    auto it = running.find(id);
    if (it == running.end()) {
      detail::left_thread_ended();  // handed over by `join_for`
      return;
    }
    if (abandoned) {
      // Nobody joins this pool's threads any more: it is let go as it ends.
      it->second.detach();
    } else {
      ended.push_back(std::move(it->second));
    }
    running.erase(it);
    cv.notify_all();
  }
  std::vector<std::thread> take_ended_locked() { return std::exchange(ended, {}); }
  // Waits up to `bound` for every thread to end; joins those that did. The number left running.
  std::size_t join_for(std::unique_lock<std::mutex>& l, Ms bound) {
    cv.wait_for(l, bound, [&] { return running.empty(); });
    auto done = take_ended_locked();
    std::size_t left = running.size();
    for (auto& [id, t] : running) detail::left_running(std::move(t));
    running.clear();
    abandoned = true;
    l.unlock();
    for (auto& t : done) t.join();
    l.lock();
    return left;
  }
};

struct Workers : std::enable_shared_from_this<Workers> {
  // Waits (at most `bound`) until a marker queued now has run: the jobs queued before it have
  // started.
  void drain(Ms bound) {
    struct Marker {
      std::mutex m;
      std::condition_variable cv;
      bool ran = false;
    };
    auto marker = std::make_shared<Marker>();
    boost::asio::post(io, [marker] {
      std::lock_guard l(marker->m);
      marker->ran = true;
      marker->cv.notify_all();
    });
    std::unique_lock l(marker->m);
    marker->cv.wait_for(l, bound, [&] { return marker->ran; });
  }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  unsigned n = 0;
  Ending threads;

  void start(unsigned count) {
    n = count;
    std::lock_guard l(threads.m);
    for (unsigned i = 0; i < n; ++i) {
      std::thread t([self = shared_from_this()] {
        t_workers = self.get();
        for (;;) {
          try {
            self->io.run();
            break;
          } catch (...) {
            entry_failed("worker job", std::current_exception(), std::source_location::current());
          }
        }
        t_workers = nullptr;
        std::lock_guard held(self->threads.m);
        self->threads.ended_locked();
      });
      threads.running.emplace(t.get_id(), std::move(t));
    }
  }
  // Jobs queued before the call still run (the close of a connection that an ending task let
  // go), within `bound`; later ones are dropped, and a job running now finishes first.
  std::size_t stop(Ms bound) {
    drain(bound);  // while the guard keeps the workers running
    guard.reset();
    io.stop();
    std::unique_lock l(threads.m);
    return threads.join_for(l, bound);
  }
};

// Blocking pool: a job takes an idle thread or starts a new one, so a job that waits for another
// job never starves it. Idle threads end after a while.
struct Blocking : std::enable_shared_from_this<Blocking> {
  std::deque<std::function<void()>> jobs;
  unsigned idle = 0;
  bool stopping = false;
  Ending threads;  // its lock guards every member

  void post(std::function<void()> fn) {
    std::vector<std::thread> done;
    {
      std::unique_lock l(threads.m);
      if (stopping) return;  // shut down: the job is dropped
      done = threads.take_ended_locked();
      jobs.push_back(std::move(fn));
      if (idle > jobs.size() - 1) {
        threads.cv.notify_all();
      } else {
        std::thread t([self = shared_from_this()] { self->loop(); });
        threads.running.emplace(t.get_id(), std::move(t));
      }
    }
    for (auto& t : done) t.join();
  }
  void loop() {
    std::unique_lock l(threads.m);
    for (;;) {
      while (jobs.empty()) {
        if (stopping) {
          threads.ended_locked();
          return;
        }
        ++idle;
        bool got = threads.cv.wait_for(l, std::chrono::seconds(30), [&] { return !jobs.empty() || stopping; });
        --idle;
        if (!got) {
          threads.ended_locked();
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
      job = nullptr;  // what the job captured goes before the pool's lock is taken again
      l.lock();
    }
  }
  // Jobs not yet started are dropped; idle threads end at once, busy ones get `bound`.
  std::size_t stop(Ms bound) {
    std::unique_lock l(threads.m);
    stopping = true;
    auto dropped = std::exchange(jobs, {});
    threads.cv.notify_all();
    l.unlock();
    dropped.clear();
    l.lock();
    return threads.join_for(l, bound);
  }
};

// Timers: one thread sleeps until the earliest deadline. With the clock paused only `advance`
// fires them.
struct Timers {
  std::mutex m;
  std::condition_variable cv;
  std::multimap<Clock::time_point, WakerPtr> q;
  std::condition_variable added;  // a sleep was registered
  bool paused = false;
  bool ending = false;
  Clock::time_point frozen;
  std::thread th;

  void start() {
    th = std::thread([this] { loop(); });
  }
  void stop() {
    {
      std::lock_guard l(m);
      ending = true;
      cv.notify_all();
    }
    if (th.joinable()) th.join();
    std::multimap<Clock::time_point, WakerPtr> left;
    {
      std::lock_guard l(m);
      left.swap(q);
    }
  }
  Clock::time_point now_locked() const { return paused ? frozen : Clock::now(); }
  void add(Clock::time_point t, WakerPtr w) {
    std::lock_guard l(m);
    if (ending) return;  // shut down: the sleep never ends
    // Drop registrations of wakers that already fired (a select that went another way).
    for (auto it = q.begin(); it != q.end();) it = it->second->fired() ? q.erase(it) : std::next(it);
    bool first = q.empty() || t < q.begin()->first;
    q.emplace(t, std::move(w));
    if (first) cv.notify_all();
    added.notify_all();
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
    while (!ending) {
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

// Spawned tasks alive (and tickets held); shutdown waits for them to end, then destroys the
// frames of those that did not.
struct TaskCount {
  std::mutex m;
  std::condition_variable cv;
  std::size_t n = 0;
  std::unordered_set<detail::TaskRun*> runs;  // spawned frames not yet ended
  bool closed = false;                         // shut down: no new task is taken
  std::size_t given_up = 0;  // counted in `n`, but their group stopped waiting: shutdown does not wait
};

}  // namespace

struct Runtime::Core {
  Options options;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::shared_ptr<Blocking> blocking = std::make_shared<Blocking>();
  Timers timers;
  StopSignal stop;
  std::shared_ptr<TaskCount> tasks = std::make_shared<TaskCount>();
  std::shared_ptr<Core> previous;  // the runtime this one stands in front of, if any
  // What is started beside a caller that runs in no group (made at the first such start): the
  // runtime's own tasks, stopped by its stop signal and waited for by its shutdown.
  std::mutex own_group_m;
  std::shared_ptr<TaskGroup::State> own_group;
  bool owned = false;
  std::size_t destroyed = 0;  // tasks shutdown destroyed because they had not ended

  explicit Core(Options o) : options(o) {
    unsigned n = options.workers ? options.workers : std::max(4u, std::thread::hardware_concurrency());
    workers->start(n);
    timers.start();
  }
};

namespace {

// The installed runtime. Workers find theirs through `t_workers`; other threads come here. Never
// destroyed: threads may still ask while the process exits, and a runtime made on first use
// (no owner) must not be torn down by static destruction while its threads run.
struct Installed {
  std::mutex m;
  std::shared_ptr<Runtime::Core> core;
  bool ended = false;  // an owned runtime shut down with none behind it: nothing starts again
};
Installed& installed() {
  static auto* i = new Installed();
  return *i;
}

std::shared_ptr<Runtime::Core> current_core() {
  auto& g = installed();
  std::lock_guard l(g.m);
  if (g.core || g.ended) return g.core;
  // No owner (a benchmark, a small tool): a runtime for the rest of the process, kept alive by
  // one reference that is never dropped.
  g.core = std::make_shared<Runtime::Core>(Runtime::Options{});
  static auto* keep = new std::shared_ptr<Runtime::Core>(g.core);
  (void)keep;
  return g.core;
}

}  // namespace

namespace detail {

thread_local TaskRun* t_task = nullptr;  // the task whose step runs on this thread

TaskRun::Current::Current(TaskRun* r) : before(std::exchange(t_task, r)) {}
TaskRun::Current::~Current() { t_task = before; }

std::shared_ptr<TaskRun> current_task() { return t_task ? t_task->shared_from_this() : nullptr; }

struct TaskRunAccess {
  // The frame has ended or was destroyed (its promise goes): it leaves the runtime's count. The
  // caller holds the run's lock (a step, or shutdown).
  static void ended(TaskRun& run) {
    run.root_ = {};
    auto reg = std::static_pointer_cast<TaskCount>(run.registry_.lock());
    if (!reg) return;
    std::lock_guard l(reg->m);
    if (reg->runs.erase(&run) == 0) return;
    --reg->n;
    reg->cv.notify_all();
  }
  static void start(std::coroutine_handle<Detached::promise_type> h) {
    auto c = current_core();
    auto run = std::make_shared<TaskRun>();
    bool taken = false;
    {
      // Held until the start is queued, so that a shutdown meanwhile finds the task whole.
      std::lock_guard rl(run->m_);
      if (c) {
        auto& reg = c->tasks;
        std::lock_guard l(reg->m);
        if (!reg->closed) {
          reg->runs.insert(run.get());
          ++reg->n;
          run->registry_ = reg;
          taken = true;
        }
      }
      if (taken) {
        run->root_ = h;
        h.promise().run = run;
        boost::asio::post(c->workers->io, [run, h] { resume_in(run, h); });
      }
    }
    // Nothing runs it any more: what it holds goes now, and its joiners get nothing.
    if (!taken) h.destroy();
  }
  // Destroys the frames of the tasks that have not ended: first no step may start any more, then
  // each frame goes once a step under way (on a thread left running) has ended, within `bound`.
  static std::pair<std::size_t, std::size_t> destroy_unended(TaskCount& reg, Ms bound) {
    std::vector<std::shared_ptr<TaskRun>> left;
    {
      std::lock_guard l(reg.m);
      reg.closed = true;
      for (auto* r : reg.runs) left.push_back(r->shared_from_this());
    }
    for (auto& r : left) r->gone_.store(true, std::memory_order_release);
    std::size_t destroyed = 0, busy = 0;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto& r : left) {
      // A step under way holds the lock: it is tried again each millisecond until the deadline.
      // (A timed lock on the steady clock waits in pthread_mutex_clocklock, which ThreadSanitizer
      // does not intercept: to it the frame's destruction would not follow the step's work.)
      std::unique_lock l(r->m_, std::try_to_lock);
      while (!l.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)l.try_lock();
      }
      if (!l.owns_lock()) {
        ++busy;  // a step still runs: the frame stays with it
        continue;
      }
      if (auto root = r->root_) {
        root.destroy();
        ++destroyed;
      }
    }
    return {destroyed, busy};
  }
};

void start_task(std::coroutine_handle<Detached::promise_type> h) { TaskRunAccess::start(h); }
Detached::promise_type::~promise_type() {
  if (run) TaskRunAccess::ended(*run);
}

}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options o) : core_(std::make_shared<Core>(o)) {
  core_->owned = true;
  auto& g = installed();
  std::lock_guard l(g.m);
  core_->previous = std::move(g.core);
  g.core = core_;
  g.ended = false;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_) return;
  shut_ = true;
  auto grace = core_->options.grace;
  // 1. Work that selects on the stop signal ends.
  core_->stop.raise();
  // 2. The tasks get the grace to end.
  {
    std::unique_lock l(core_->tasks->m);
    core_->tasks->cv.wait_for(l, grace, [&] { return core_->tasks->n <= core_->tasks->given_up; });
  }
  // From here nothing new reaches this runtime.
  {
    auto& g = installed();
    std::lock_guard l(g.m);
    if (g.core == core_) {
      g.core = core_->previous;
      g.ended = !g.core;
    }
  }
  // 3. Timers, 4. workers, 5. the blocking pool.
  core_->timers.stop();
  std::size_t workers_left = core_->workers->stop(std::max(grace, Ms(1000)));
  std::size_t blocking_left = core_->blocking->stop(grace);
  // 6. The tasks that did not end: no thread of this runtime runs any more, so each frame is
  // destroyed here, on the thread that shuts down, while what it uses (the I/O context, the
  // pools' state) is still there.
  auto [destroyed, busy] = detail::TaskRunAccess::destroy_unended(*core_->tasks, std::max(grace, Ms(1000)));
  {
    std::lock_guard l(core_->tasks->m);
    core_->destroyed = destroyed;
  }
  // A zero grace (the tests' runtime) leaves busy work on purpose; otherwise say what is left.
  if ((workers_left || blocking_left) && grace.count() > 0)
    ulo::log::info(ulo::log::kCore, "runtime shut down with {} worker(s) and {} blocking job(s) still running",
                   workers_left, blocking_left);
  if ((destroyed || busy) && grace.count() > 0)
    ulo::log::info(ulo::log::kCore, "runtime shut down: {} task(s) that had not ended destroyed, {} still running",
                   destroyed, busy);
  core_->previous.reset();
}

// ---------------------------------------------------------------------------------------------
// Task groups

// One spawned task of a group, held by the task's frame: it leaves the group when the frame goes.
struct TaskGroup::Member {
  std::shared_ptr<State> group;
  std::weak_ptr<TaskCount> runtime_tasks;
  bool given_up = false;               // guarded by the group's lock
  detail::TaskRun* run = nullptr;      // the task, once it runs
  ~Member();
};

namespace {
// The group's stop of each running task of a group, and its membership, by task.
struct GroupOf {
  StopSignal stop;
  TaskGroup::Member* member = nullptr;
};
struct GroupStops {
  std::mutex m;
  std::unordered_map<const detail::TaskRun*, GroupOf> of;
};
GroupStops& group_stops() {
  static auto* g = new GroupStops();
  return *g;
}
std::optional<StopSignal> group_stop_of(const detail::TaskRun* run) {
  auto& g = group_stops();
  std::lock_guard l(g.m);
  auto it = g.of.find(run);
  if (it == g.of.end()) return std::nullopt;
  return it->second.stop;
}
}  // namespace

struct TaskGroup::State {
  std::mutex m;
  std::condition_variable cv;
  std::unordered_set<Member*> members;
  StopSignal stop;
  bool linked = false;  // follows a runtime's stop (guarded by `m`)
};

TaskGroup::Member::~Member() {
  if (run) {
    auto& g = group_stops();
    std::lock_guard l(g.m);
    g.of.erase(run);
  }
  std::lock_guard l(group->m);
  group->members.erase(this);
  // Before the frame leaves the runtime's count (the frame's own end follows this).
  if (given_up)
    if (auto tc = runtime_tasks.lock()) {
      std::lock_guard t(tc->m);
      --tc->given_up;
    }
  group->cv.notify_all();
}

namespace {
// Raises a group's stop when the runtime's rises.
struct RaiseWith final : Waker {
  StopSignal stop;
  explicit RaiseWith(StopSignal s) : stop(std::move(s)) {}
  void on_wake() override { stop.raise(); }
};
}  // namespace

namespace detail {
void enter_group(void* member) {
  auto* m = static_cast<TaskGroup::Member*>(member);
  if (!t_task || m->run) return;
  m->run = t_task;
  auto& g = group_stops();
  std::lock_guard l(g.m);
  g.of.insert_or_assign(t_task, GroupOf{m->group->stop, m});
}
}  // namespace detail

// The group's stop follows the stop of the task that makes it, or of the runtime. A group made
// before any runtime is there (an account session made early) follows the one its first task
// runs in, so that making it starts no runtime of its own.
void TaskGroup::link() {
  {
    std::lock_guard l(s_->m);
    if (s_->linked) return;
    if (!detail::t_task) {
      auto& g = installed();
      std::lock_guard gl(g.m);
      if (!g.core) return;
    }
    s_->linked = true;
  }
  auto w = std::make_shared<RaiseWith>(s_->stop);
  auto runtime_stop = rt::stop_signal().stopped();
  if (runtime_stop.poll(w)) {
    w->disarm();
    s_->stop.raise();
  }
}

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) { link(); }

TaskGroup::~TaskGroup() { stop(); }

namespace {
std::shared_ptr<void> new_member(const std::shared_ptr<TaskGroup::State>& s) {
  auto m = std::make_shared<TaskGroup::Member>();
  m->group = s;
  if (auto c = current_core()) m->runtime_tasks = c->tasks;
  std::lock_guard l(s->m);
  s->members.insert(m.get());
  return m;
}

// Waits up to `bound` for the group's members to end; those still running are given up.
std::size_t join_state(TaskGroup::State& s, std::chrono::milliseconds bound) {
  std::unique_lock l(s.m);
  s.cv.wait_for(l, bound, [&] { return s.members.empty(); });
  std::size_t left = 0;
  for (auto* m : s.members) {
    if (m->given_up) {
      ++left;
      continue;
    }
    auto tc = m->runtime_tasks.lock();
    if (!tc) continue;
    m->given_up = true;
    ++left;
    std::lock_guard t(tc->m);
    ++tc->given_up;
    tc->cv.notify_all();
  }
  return left;
}
}  // namespace

std::shared_ptr<void> TaskGroup::enter() {
  link();
  return new_member(s_);
}

namespace detail {
std::shared_ptr<void> enter_runtime_group() {
  auto c = current_core();
  if (!c) return nullptr;
  std::shared_ptr<TaskGroup::State> group;
  {
    std::lock_guard l(c->own_group_m);
    if (!c->own_group) {
      // Its stop is the runtime's own.
      c->own_group = std::make_shared<TaskGroup::State>();
      c->own_group->stop = c->stop;
      c->own_group->linked = true;
    }
    group = c->own_group;
  }
  return new_member(group);
}

std::shared_ptr<void> enter_running_group() {
  if (!t_task) return nullptr;
  std::shared_ptr<TaskGroup::State> group;
  {
    auto& g = group_stops();
    std::lock_guard l(g.m);
    auto it = g.of.find(t_task);
    if (it == g.of.end()) return nullptr;
    group = it->second.member->group;
  }
  return new_member(group);
}
}  // namespace detail

StopSignal TaskGroup::stop_signal() const { return s_->stop; }

void TaskGroup::stop() const { s_->stop.raise(); }

Task<std::size_t> TaskGroup::joined(std::chrono::milliseconds bound) {
  if (live() == 0) co_return 0;
  // The bound is real time, as `join`'s: a paused test clock does not hold an owner's end.
  auto job = rt::spawn_blocking([s = s_, bound] { return join_state(*s, bound); });
  auto left = co_await job;
  co_return left.value_or(0);
}

std::size_t TaskGroup::join(std::chrono::milliseconds bound) { return join_state(*s_, bound); }

std::size_t TaskGroup::live() const {
  std::lock_guard l(s_->m);
  return s_->members.size();
}

std::size_t Runtime::tasks_destroyed() const {
  std::lock_guard l(core_->tasks->m);
  return core_->destroyed;
}

StopSignal Runtime::stop_signal() const { return core_->stop; }

std::size_t Runtime::live_tasks() const {
  std::lock_guard l(core_->tasks->m);
  return core_->tasks->n;
}

StopSignal stop_signal() {
  if (detail::t_task)
    if (auto own = group_stop_of(detail::t_task)) return *own;
  if (auto c = current_core()) return c->stop;
  StopSignal raised;  // everything has shut down
  raised.raise();
  return raised;
}

bool runtime_owned() {
  auto& g = installed();
  std::lock_guard l(g.m);
  return g.core && g.core->owned;
}

void post(std::function<void()> fn) {
  if (auto* w = t_workers) {
    boost::asio::post(w->io, std::move(fn));
    return;
  }
  if (auto c = current_core()) boost::asio::post(c->workers->io, std::move(fn));
  // Shut down: dropped.
}
unsigned worker_count() {
  auto c = current_core();
  return c ? c->workers->n : 0;
}
bool on_worker() { return t_workers != nullptr; }
void post_blocking(std::function<void()> fn) {
  if (auto c = current_core()) c->blocking->post(std::move(fn));
}
boost::asio::io_context& io_context() {
  if (auto* w = t_workers) return w->io;
  auto c = current_core();
  if (!c) throw std::runtime_error("the runtime has shut down");
  return c->workers->io;
}

Clock::time_point now() {
  auto c = current_core();
  if (!c) return Clock::now();
  std::lock_guard l(c->timers.m);
  return c->timers.now_locked();
}

std::optional<Unit> Sleep::poll(const WakerPtr& w) {
  auto c = current_core();
  if (!c) return std::nullopt;  // shut down: never ends
  auto& t = c->timers;
  {
    std::lock_guard l(t.m);
    if (t.now_locked() >= deadline_) return Unit{};
  }
  t.add(deadline_, w);
  return std::nullopt;
}

void pause_time() {
  auto c = current_core();
  if (!c) return;
  std::lock_guard l(c->timers.m);
  if (!c->timers.paused) {
    c->timers.frozen = Clock::now();
    c->timers.paused = true;
  }
}
void resume_time() {
  auto c = current_core();
  if (!c) return;
  std::lock_guard l(c->timers.m);
  c->timers.paused = false;
  c->timers.cv.notify_all();
}
bool time_paused() {
  auto c = current_core();
  if (!c) return false;
  std::lock_guard l(c->timers.m);
  return c->timers.paused;
}
void advance(Clock::duration d) {
  auto c = current_core();
  if (!c) return;
  auto& t = c->timers;
  std::vector<WakerPtr> due;
  {
    std::lock_guard l(t.m);
    if (!t.paused) return;
    t.frozen += d;
    due = t.take_due_locked();
  }
  wake_all(std::move(due));
}
namespace {
std::size_t pending_locked(const Timers& t) {
  return std::count_if(t.q.begin(), t.q.end(), [](auto& e) { return !e.second->fired(); });
}
}  // namespace

std::size_t pending_sleeps() {
  auto c = current_core();
  if (!c) return 0;
  std::lock_guard l(c->timers.m);
  return pending_locked(c->timers);
}

bool wait_pending_sleeps_above(std::size_t n, std::chrono::milliseconds bound) {
  auto c = current_core();
  if (!c) return false;
  std::unique_lock l(c->timers.m);
  return c->timers.added.wait_for(l, bound, [&] { return pending_locked(c->timers) > n; });
}

std::size_t live_tasks() {
  auto c = current_core();
  if (!c) return 0;
  std::lock_guard l(c->tasks->m);
  return c->tasks->n;
}

bool wait_live_tasks_at_most(std::size_t n, std::chrono::milliseconds bound) {
  auto c = current_core();
  if (!c) return true;
  std::unique_lock l(c->tasks->m);
  return c->tasks->cv.wait_for(l, bound, [&] { return c->tasks->n <= n; });
}

namespace detail {
std::shared_ptr<void> task_ticket() {
  auto c = current_core();
  if (!c) return nullptr;
  auto tc = c->tasks;
  {
    std::lock_guard l(tc->m);
    ++tc->n;
  }
  return std::shared_ptr<void>(tc.get(), [tc](void*) {
    std::lock_guard l(tc->m);
    --tc->n;
    tc->cv.notify_all();
  });
}
unsigned random_below(unsigned n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<unsigned>(0, n - 1)(gen);
}
void log_task_failure(const char* what, std::exception_ptr e, std::source_location where) {
  entry_failed(what, std::move(e), where);
}
}  // namespace detail

}  // namespace ulo::rt
