#pragma once
// Multi-producer queues with one receiver. A queue is bounded (room N) or unbounded. The receiver
// sees the end (`nullopt`) once every strong sender is gone and the queue is drained; weak
// senders do not keep it open. Sending to a queue whose receiver is gone fails quietly (false).
//
//   auto [tx, rx] = rt::channel<int>(16);        // bounded
//   auto [tx, rx] = rt::unbounded_channel<int>();
//   tx.try_send(v);            // never waits: Full or Closed refuse
//   co_await tx.send(v);       // waits for room; false when the receiver is gone
//   co_await rx.recv();        // optional<T>: nothing at the end
//   rx.recv_blocking();        // the same on a plain thread
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async.hpp"

namespace ulo::rt {

enum class TrySend { Ok, Full, Closed };

namespace detail {
template <class T>
struct ChanState {
  std::mutex m;
  std::deque<T> q;
  std::size_t cap;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WakerList recv_wakers;
  WakerList send_wakers;
  std::condition_variable cv;  // for blocking receivers
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::exchange(o.s_, {})) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (!s_) return;
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(s_->m);
      if (--s_->senders == 0) {
        ws = s_->recv_wakers.take();
        s_->cv.notify_all();
      }
    }
    wake_all(std::move(ws));
    s_.reset();
  }
  bool valid() const { return bool(s_); }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }

  TrySend try_send(T v) const {
    if (!s_) return TrySend::Closed;
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->q.size() >= s_->cap) return TrySend::Full;
      s_->q.push_back(std::move(v));
      ws = s_->recv_wakers.take();
      s_->cv.notify_all();
    }
    wake_all(std::move(ws));
    return TrySend::Ok;
  }

  // A pollable that waits for room; its output is false when the receiver is gone.
  class SendOp {
  public:
    using Output = bool;
    SendOp(std::shared_ptr<detail::ChanState<T>> s, T v) : s_(std::move(s)), v_(std::move(v)) {}
    std::optional<bool> poll(const WakerPtr& w) {
      if (!s_ || !v_) return false;
      std::vector<WakerPtr> ws;
      {
        std::lock_guard l(s_->m);
        if (!s_->receiver_alive) return false;
        if (s_->q.size() >= s_->cap) {
          s_->send_wakers.add(w);
          return std::nullopt;
        }
        s_->q.push_back(std::move(*v_));
        v_.reset();
        ws = s_->recv_wakers.take();
        s_->cv.notify_all();
      }
      wake_all(std::move(ws));
      return true;
    }

  private:
    std::shared_ptr<detail::ChanState<T>> s_;
    std::optional<T> v_;
  };
  SendOp send(T v) const { return SendOp(s_, std::move(v)); }
  bool send_blocking(T v) const { return block_poll(send(std::move(v))); }

  // A pollable that is ready once the receiving end is gone (a producer that waits on something
  // else meanwhile stops at once instead of at its next send).
  class ClosedOp {
  public:
    using Output = Unit;
    explicit ClosedOp(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
    std::optional<Unit> poll(const WakerPtr& w) {
      if (!s_) return Unit{};
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return Unit{};
      s_->send_wakers.add(w);
      return std::nullopt;
    }

  private:
    std::shared_ptr<detail::ChanState<T>> s_;
  };
  ClosedOp closed() const { return ClosedOp(s_); }

  WeakSender<T> downgrade() const;

private:
  friend class WeakSender<T>;
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class WeakSender {
public:
  WeakSender() = default;
  explicit WeakSender(std::weak_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  // A strong sender while another strong sender still exists.
  std::optional<Sender<T>> upgrade() const {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    std::unique_lock l(s->m);
    if (s->senders == 0) return std::nullopt;
    l.unlock();
    return Sender<T>(s);
  }

private:
  std::weak_ptr<detail::ChanState<T>> s_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
  return WeakSender<T>(s_);
}

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::exchange(o.s_, {})) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::exchange(o.s_, {});
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }
  bool valid() const { return bool(s_); }

  // Drops the receiving end: senders fail from now on; queued items are dropped.
  void close() {
    if (!s_) return;
    std::vector<WakerPtr> ws;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->q);
      ws = s_->send_wakers.take();
    }
    wake_all(std::move(ws));
    s_.reset();
  }

  // Gives an item, or nothing when the queue ended; registers the waker otherwise.
  std::optional<std::optional<T>> poll_recv(const WakerPtr& w) {
    if (!s_) return std::optional<T>();
    std::vector<WakerPtr> ws;
    std::optional<T> out;
    {
      std::lock_guard l(s_->m);
      if (!s_->q.empty()) {
        out.emplace(std::move(s_->q.front()));
        s_->q.pop_front();
        ws = s_->send_wakers.take();
      } else if (s_->senders == 0) {
        return std::optional<T>();
      } else {
        if (w) s_->recv_wakers.add(w);
        return std::nullopt;
      }
    }
    wake_all(std::move(ws));
    return std::optional<std::optional<T>>(std::move(out));
  }

  class RecvOp {
  public:
    using Output = std::optional<T>;
    explicit RecvOp(Receiver* r) : r_(r) {}
    std::optional<Output> poll(const WakerPtr& w) { return r_->poll_recv(w); }

  private:
    Receiver* r_;
  };
  // Waits for the next item; nothing at the end. The receiver must outlive the wait.
  RecvOp recv() { return RecvOp(this); }

  // Never waits: an item, or nothing (empty or ended; see `is_ended`).
  std::optional<T> try_recv() {
    auto r = poll_recv(nullptr);
    if (r && *r) return std::move(**r);
    return std::nullopt;
  }
  bool is_ended() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return s_->q.empty() && s_->senders == 0;
  }
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard l(s_->m);
    return s_->q.size();
  }

  // Blocking forms for plain threads.
  std::optional<T> recv_blocking() {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return !s_->q.empty() || s_->senders == 0; });
    return take_locked(l);
  }
  // Nothing when the queue ended or `d` passed; `timed_out` tells which.
  template <class Rep, class Per>
  std::optional<T> recv_blocking_for(std::chrono::duration<Rep, Per> d, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->m);
    if (!s_->cv.wait_for(l, d, [&] { return !s_->q.empty() || s_->senders == 0; })) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    return take_locked(l);
  }

private:
  std::optional<T> take_locked(std::unique_lock<std::mutex>& l) {
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    auto ws = s_->send_wakers.take();
    l.unlock();
    wake_all(std::move(ws));
    return v;
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t room) {
  auto s = std::make_shared<detail::ChanState<T>>();
  s->cap = room == 0 ? 1 : room;
  return {Sender<T>(s), Receiver<T>(s)};
}
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChanState<T>>();
  s->cap = std::numeric_limits<std::size_t>::max();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ulo::rt
