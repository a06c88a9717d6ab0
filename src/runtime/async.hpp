#pragma once
// The async runtime: coroutine tasks on a pool of worker threads, and everything tasks wait on.
//
// Everything a task can wait for is a *pollable*: an object with
//     using Output = T;
//     std::optional<T> poll(const WakerPtr& w);
// that gives its value when ready, or registers `w` and gives nothing; the waker is woken when it
// may be ready. `co_await pollable` waits for it inside a task; `block_poll(pollable)` waits on a
// plain thread; `select(a, b[, c])` is itself a pollable that is ready when any branch is, and
// tries the branches in a random order. Waiting never holds a lock of the caller.
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ulo::rt {

struct Unit {
  bool operator==(const Unit&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Wakers

class Waker {
public:
  virtual ~Waker() = default;
  // Wakes once; later calls do nothing.
  void wake() {
    if (!fired_.exchange(true, std::memory_order_acq_rel)) on_wake();
  }
  // Makes later wakes do nothing. True when this call beat every wake.
  bool disarm() { return !fired_.exchange(true, std::memory_order_acq_rel); }
  bool fired() const { return fired_.load(std::memory_order_acquire); }

protected:
  virtual void on_wake() = 0;

private:
  std::atomic<bool> fired_{false};
};
using WakerPtr = std::shared_ptr<Waker>;

// Wakers registered with one primitive. Not thread-safe: guard it with the primitive's lock.
class WakerList {
public:
  void add(WakerPtr w) {
    std::erase_if(list_, [](const WakerPtr& x) { return x->fired(); });
    list_.push_back(std::move(w));
  }
  // Takes all wakers out; wake them after releasing the lock.
  std::vector<WakerPtr> take() { return std::exchange(list_, {}); }
  bool empty() const { return list_.empty(); }

private:
  std::vector<WakerPtr> list_;
};
inline void wake_all(std::vector<WakerPtr> ws) {
  for (auto& w : ws) w->wake();
}

template <class P>
concept Pollable = requires(P& p, const WakerPtr& w) {
  typename std::decay_t<P>::Output;
  { p.poll(w) } -> std::same_as<std::optional<typename std::decay_t<P>::Output>>;
};

// ---------------------------------------------------------------------------------------------
// The worker pool and the blocking pool

// Runs `fn` on a worker thread of the running runtime (runtime/runtime.hpp); dropped once it has
// shut down.
void post(std::function<void()> fn);
// Number of worker threads.
unsigned worker_count();
// True on a worker thread.
bool on_worker();
// Runs `fn` on the pool for blocking work, which grows when all its threads are busy.
void post_blocking(std::function<void()> fn);

// ---------------------------------------------------------------------------------------------
// Waiting on a plain thread

namespace detail {
class ThreadWaker final : public Waker {
public:
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;

protected:
  void on_wake() override {
    std::lock_guard l(m);
    woken = true;
    cv.notify_all();
  }
};
}  // namespace detail

using Clock = std::chrono::steady_clock;
// The runtime's clock: steady time, or the paused test time (see `pause_time`).
Clock::time_point now();

// Waits on this thread until the pollable is ready. Never call it on a worker thread.
template <Pollable P>
auto block_poll(P&& p) -> typename std::decay_t<P>::Output {
  for (;;) {
    auto w = std::make_shared<detail::ThreadWaker>();
    if (auto r = p.poll(w)) {
      w->disarm();
      return std::move(*r);
    }
    std::unique_lock l(w->m);
    w->cv.wait(l, [&] { return w->woken; });
  }
}
// Waits at most `d` (real time); nothing when it ran out.
template <Pollable P, class Rep, class Per>
auto block_poll_for(P&& p, std::chrono::duration<Rep, Per> d) -> std::optional<typename std::decay_t<P>::Output> {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto w = std::make_shared<detail::ThreadWaker>();
    if (auto r = p.poll(w)) {
      w->disarm();
      return std::move(*r);
    }
    std::unique_lock l(w->m);
    if (!w->cv.wait_until(l, deadline, [&] { return w->woken; })) {
      l.unlock();
      if (w->disarm()) return std::nullopt;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The run of a spawned task

namespace detail {
// One spawned task as its runtime sees it. Every step of the task (its start, a resume after a
// wake, a retried poll) runs through `step`, one at a time; shutdown destroys the frames of a task
// that has not ended through it too, so that no step runs on a frame that is going or gone.
class TaskRun : public std::enable_shared_from_this<TaskRun> {
public:
  // Runs `f` as a step of this task, unless shutdown has taken the task away.
  template <class F>
  void step(F&& f) {
    std::lock_guard l(m_);
    if (gone_.load(std::memory_order_acquire)) return;
    Current c(this);
    f();
  }

private:
  friend struct TaskRunAccess;
  struct Current {
    TaskRun* before;
    explicit Current(TaskRun* r);
    ~Current();
  };
  std::mutex m_;                       // held by a step, and by shutdown while it destroys the task
  std::atomic<bool> gone_{false};      // shutdown took the task: no step starts any more
  std::coroutine_handle<> root_;       // the spawned frame, until it ends (guarded by m_)
  std::weak_ptr<void> registry_;       // the runtime's list the task is in
};
// The task whose step runs on this thread, if any.
std::shared_ptr<TaskRun> current_task();
// Resumes `h` as a step of `run` (or at once when it belongs to no spawned task).
inline void resume_in(const std::shared_ptr<TaskRun>& run, std::coroutine_handle<> h) {
  if (run) run->step([h] { h.resume(); });
  else h.resume();
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// co_await on a pollable

namespace detail {
template <class P>
struct PollAwaiter {
  using Out = typename std::decay_t<P>::Output;
  P p;
  std::optional<Out> out;

  struct Retry : std::enable_shared_from_this<Retry> {
    PollAwaiter* a;
    std::coroutine_handle<> h;
    std::shared_ptr<TaskRun> run;  // the spawned task the frame belongs to, if any
    std::mutex m;
    bool done = false;
    Retry(PollAwaiter* a_, std::coroutine_handle<> h_, std::shared_ptr<TaskRun> run_)
        : a(a_), h(h_), run(std::move(run_)) {}

    struct W final : Waker {
      std::weak_ptr<Retry> r;
      explicit W(std::weak_ptr<Retry> r_) : r(std::move(r_)) {}
      void on_wake() override {
        if (auto s = r.lock()) post([s] { s->again_in_task(); });
      }
    };
    void again_in_task() {
      if (run) run->step([this] { again(); });
      else again();
    }
    // First poll, inside await_suspend: true when the task must stay suspended.
    bool first() {
      std::lock_guard l(m);
      auto w = std::make_shared<W>(this->weak_from_this());
      keep = w;
      if (auto r = a->p.poll(w)) {
        w->disarm();
        done = true;
        a->out = std::move(r);
        return false;
      }
      return true;
    }
    void again() {
      std::unique_lock l(m);
      if (done) return;
      auto w = std::make_shared<W>(this->weak_from_this());
      keep = w;
      auto r = a->p.poll(w);
      if (!r) return;
      w->disarm();
      done = true;
      a->out = std::move(r);
      auto self = this->shared_from_this();  // the awaiter dies once resumed
      l.unlock();
      h.resume();
    }
    WakerPtr keep;
  };
  std::shared_ptr<Retry> retry;

  // A task destroyed while it waits: a wake that comes later (or is on its way) finds the retry
  // done and neither polls nor resumes; the value stays where it was.
  ~PollAwaiter() {
    if (!retry) return;
    std::lock_guard l(retry->m);
    retry->done = true;
  }

  bool await_ready() { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    retry = std::make_shared<Retry>(this, h, current_task());
    // The retry keeps itself alive through the wakers it registered, until it resumes the task.
    auto r = retry;
    bool suspended = r->first();
    return suspended;
  }
  Out await_resume() { return std::move(*out); }
};
}  // namespace detail

}  // namespace ulo::rt

template <ulo::rt::Pollable P>
auto operator co_await(P&& p) {
  return ulo::rt::detail::PollAwaiter<P>{std::forward<P>(p), std::nullopt, nullptr};
}

namespace ulo::rt {

// ---------------------------------------------------------------------------------------------
// Task<T>: a lazy coroutine. `co_await task` runs it and gives its value (an exception passes on).

template <class T = void>
class Task;

namespace detail {
struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class Pr>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Pr> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};
template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};
template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};
}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;
  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }
  bool valid() const { return bool(h_); }

  auto operator co_await() && noexcept {
    struct Aw {
      Handle h;
      bool await_ready() { return !h || h.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> c) {
        h.promise().continuation = c;
        return h;
      }
      T await_resume() {
        if (h.promise().error) std::rethrow_exception(h.promise().error);
        if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
      }
    };
    return Aw{h_};
  }
  auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// JoinHandle<T>: the result of a spawned task or blocking job. Dropping it detaches the work.
// Awaiting it gives the value, or nothing when the work ended with an exception (which was
// logged) or was destroyed by the runtime's shutdown before it ended. For void work the output is
// a flag: true when it ended normally.

namespace detail {
template <class T>
struct JoinState {
  using Out = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  std::mutex m;
  bool done = false;
  std::optional<Out> out;
  WakerList wakers;
  void finish(Out o) {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(m);
      done = true;
      out.emplace(std::move(o));
      ws = wakers.take();
    }
    wake_all(std::move(ws));
  }
  // For work that went without ending (destroyed at shutdown): its joiners get nothing.
  void finish_if_open() {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(m);
      if (done) return;
      done = true;
      out.emplace();
      ws = wakers.take();
    }
    wake_all(std::move(ws));
  }
};
// Reports the exception as a panic at `where` (see runtime/panic.hpp) and logs it.
void log_task_failure(const char* what, std::exception_ptr e, std::source_location where);
}  // namespace detail

template <class T>
class JoinHandle {
public:
  using Output = typename detail::JoinState<T>::Out;
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : s_(std::move(s)) {}
  bool valid() const { return bool(s_); }
  bool is_finished() const {
    std::lock_guard l(s_->m);
    return s_->done;
  }
  // Gives the output once; later polls give it again (copied where it can be).
  std::optional<Output> poll(const WakerPtr& w) {
    std::lock_guard l(s_->m);
    if (s_->done) {
      if constexpr (std::is_copy_constructible_v<Output>) return *s_->out;
      else return std::move(*s_->out);
    }
    s_->wakers.add(w);
    return std::nullopt;
  }
  // Waits on a plain thread.
  Output wait() { return block_poll(*this); }

  // Ready once the work has ended, leaving its output to the handle (for a watcher beside the
  // one who takes it).
  class Ended {
  public:
    using Output = Unit;
    explicit Ended(std::shared_ptr<detail::JoinState<T>> s) : s_(std::move(s)) {}
    std::optional<Unit> poll(const WakerPtr& w) {
      std::lock_guard l(s_->m);
      if (s_->done) return Unit{};
      s_->wakers.add(w);
      return std::nullopt;
    }

  private:
    std::shared_ptr<detail::JoinState<T>> s_;
  };
  Ended ended() const { return Ended(s_); }

private:
  std::shared_ptr<detail::JoinState<T>> s_;
};

// A handle of work that has already ended with `out`: for a caller that has nothing to run.
template <class T>
JoinHandle<T> finished_handle(typename JoinHandle<T>::Output out) {
  auto st = std::make_shared<detail::JoinState<T>>();
  st->finish(std::move(out));
  return JoinHandle<T>(std::move(st));
}

namespace detail {
// The frame of a spawned task: it ends itself, or shutdown destroys it (see TaskRun).
struct Detached {
  struct promise_type {
    std::shared_ptr<TaskRun> run;  // set once the runtime has taken the task
    ~promise_type();
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};
// Hops onto a worker thread (a step of the same task, when it runs in one).
struct ToPool {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    post([run = current_task(), h] { resume_in(run, h); });
  }
  void await_resume() {}
};
// Gives a new task's frame to the running runtime, which counts it until the frame is gone, and
// starts it on a worker. With no runtime running (everything has shut down) the frame is
// destroyed at once.
void start_task(std::coroutine_handle<Detached::promise_type> h);
struct StartOnPool {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<Detached::promise_type> h) { start_task(h); }
  void await_resume() {}
};
// Counted with the tasks while it is held (for work that must end before shutdown goes on).
std::shared_ptr<void> task_ticket();
template <class T>
struct FinishOnDestroy {
  std::shared_ptr<JoinState<T>> st;
  ~FinishOnDestroy() { st->finish_if_open(); }
};
template <class T, class F>
Detached run_spawned(F f, std::shared_ptr<JoinState<T>> st, std::source_location where) {
  FinishOnDestroy<T> finish_anyway{st};
  co_await StartOnPool{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await f();
      st->finish(true);
    } else {
      st->finish(std::optional<T>(co_await f()));
    }
  } catch (...) {
    log_task_failure("task", std::current_exception(), where);
    if constexpr (std::is_void_v<T>) st->finish(false);
    else st->finish(std::optional<T>());
  }
}
template <class X>
struct TaskValue;
template <class X>
struct TaskValue<Task<X>> {
  using type = X;
};
}  // namespace detail

// Spawns a task onto the workers. `make` is a callable giving the Task (a lambda's captures live
// as long as the task does), or a Task itself. An exception that ends the task is reported as a
// panic: an rt::Panic at its own location, any other at the line of this call.
template <class F>
auto spawn(F make, std::source_location where = std::source_location::current()) {
  if constexpr (requires { typename detail::TaskValue<std::decay_t<F>>::type; }) {
    using T = typename detail::TaskValue<std::decay_t<F>>::type;
    auto st = std::make_shared<detail::JoinState<T>>();
    auto holder = std::make_shared<F>(std::move(make));
    detail::run_spawned<T>([holder]() mutable { return std::move(*holder); }, st, where);
    return JoinHandle<T>(st);
  } else {
    using TaskT = std::invoke_result_t<F&>;
    using T = typename detail::TaskValue<TaskT>::type;
    auto st = std::make_shared<detail::JoinState<T>>();
    detail::run_spawned<T>(std::move(make), st, where);
    return JoinHandle<T>(st);
  }
}

// Runs a plain function on the blocking pool (exceptions are reported as in `spawn`).
template <class F>
auto spawn_blocking(F f, std::source_location where = std::source_location::current()) {
  using T = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::JoinState<T>>();
  post_blocking([f = std::move(f), st, where]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        st->finish(true);
      } else {
        st->finish(std::optional<T>(f()));
      }
    } catch (...) {
      detail::log_task_failure("blocking job", std::current_exception(), where);
      if constexpr (std::is_void_v<T>) st->finish(false);
      else st->finish(std::optional<T>());
    }
  });
  return JoinHandle<T>(st);
}

// Runs a task to completion from a plain or blocking-pool thread; an exception passes on to the
// caller (it is not a panic: the caller still holds it).
template <class T>
T block_on(Task<T> task) {
  using V = std::conditional_t<std::is_void_v<T>, Unit, T>;
  std::exception_ptr err;
  auto h = spawn([t = std::move(task), &err]() mutable -> Task<std::optional<V>> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        co_return Unit{};
      } else {
        co_return co_await std::move(t);
      }
    } catch (...) {
      err = std::current_exception();
    }
    co_return std::nullopt;
  });
  auto out = h.wait();
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("the runtime shut down before the task ended");
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// ---------------------------------------------------------------------------------------------
// Time

// A pollable that is ready at its deadline.
class Sleep {
public:
  using Output = Unit;
  explicit Sleep(Clock::time_point deadline) : deadline_(deadline) {}
  std::optional<Unit> poll(const WakerPtr& w);
  Clock::time_point deadline() const { return deadline_; }

private:
  Clock::time_point deadline_;
};
template <class Rep, class Per>
Sleep sleep_for(std::chrono::duration<Rep, Per> d) {
  return Sleep(now() + std::chrono::duration_cast<Clock::duration>(d));
}
inline Sleep sleep_until(Clock::time_point t) { return Sleep(t); }

// Test time: while paused, `now()` stands still and sleeps end only when `advance` moves past
// their deadline. Real time is unaffected for blocking waits with a real bound.
void pause_time();
void resume_time();
bool time_paused();
void advance(Clock::duration d);
// Number of sleeps currently waiting (lets a test wait until a task has gone to sleep).
std::size_t pending_sleeps();

// ---------------------------------------------------------------------------------------------
// Select over two or three pollables; the output is a variant whose index is the ready branch.

namespace detail {
unsigned random_below(unsigned n);
}

template <class... P>
class Select {
public:
  using Output = std::variant<typename std::decay_t<P>::Output...>;
  explicit Select(P&&... p) : ps_(std::forward<P>(p)...) {}
  std::optional<Output> poll(const WakerPtr& w) {
    constexpr unsigned n = sizeof...(P);
    unsigned start = detail::random_below(n);
    for (unsigned k = 0; k < n; ++k) {
      unsigned i = (start + k) % n;
      std::optional<Output> r;
      poll_index(i, w, r, std::index_sequence_for<P...>{});
      if (r) return r;
    }
    return std::nullopt;
  }

private:
  template <std::size_t... I>
  void poll_index(unsigned i, const WakerPtr& w, std::optional<Output>& r, std::index_sequence<I...>) {
    ((i == I ? (void)poll_one<I>(w, r) : (void)0), ...);
  }
  template <std::size_t I>
  void poll_one(const WakerPtr& w, std::optional<Output>& r) {
    if (auto v = std::get<I>(ps_).poll(w)) r.emplace(std::in_place_index<I>, std::move(*v));
  }
  std::tuple<P...> ps_;
};
template <Pollable A, Pollable B>
auto select(A&& a, B&& b) {
  return Select<A, B>(std::forward<A>(a), std::forward<B>(b));
}
template <Pollable A, Pollable B, Pollable C>
auto select(A&& a, B&& b, C&& c) {
  return Select<A, B, C>(std::forward<A>(a), std::forward<B>(b), std::forward<C>(c));
}

// The pollable's output, or nothing when `d` passed first.
template <class P>
class Timeout {
public:
  using Output = std::optional<typename std::decay_t<P>::Output>;
  Timeout(P&& p, Sleep s) : p_(std::forward<P>(p)), s_(s) {}
  std::optional<Output> poll(const WakerPtr& w) {
    if (auto r = p_.poll(w)) return Output(std::move(*r));
    if (s_.poll(w)) return Output(std::nullopt);
    return std::nullopt;
  }

private:
  P p_;
  Sleep s_;
};
template <Pollable P, class Rep, class Per>
auto timeout(std::chrono::duration<Rep, Per> d, P&& p) {
  return Timeout<P>(std::forward<P>(p), sleep_for(d));
}

// A pollable made from a function (for small adapters).
template <class T, class F>
class PollFn {
public:
  using Output = T;
  explicit PollFn(F f) : f_(std::move(f)) {}
  std::optional<T> poll(const WakerPtr& w) { return f_(w); }

private:
  F f_;
};
template <class T, class F>
auto poll_fn(F f) {
  return PollFn<T, F>(std::move(f));
}

// A pollable that is ready at once with a value (for code that selects over an optional wait).
template <class T>
struct Ready {
  using Output = T;
  T v;
  std::optional<T> poll(const WakerPtr&) { return v; }
};
// A pollable that never becomes ready.
template <class T>
struct Never {
  using Output = T;
  std::optional<T> poll(const WakerPtr&) { return std::nullopt; }
};

// Yields the worker thread to other tasks and continues on the pool.
inline detail::ToPool yield_now() { return {}; }

}  // namespace ulo::rt
