#pragma once
// A latest-value watch cell and a notifier with one stored permit.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async.hpp"

namespace ulo::rt {

// Holds the latest value; subscribers wait for a change after they subscribed (or last saw one).
template <class T>
class Watch {
  // Declared first: the subscriber below names it (clang wants it declared before that use).
  struct State {
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    WakerList wakers;
  };

public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<State>()) { s_->value = std::move(initial); }

  T get() const {
    std::lock_guard l(s_->m);
    return s_->value;
  }
  // Replaces the value and wakes every subscriber.
  void set(T v) const {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(s_->m);
      s_->value = std::move(v);
      ++s_->version;
      ws = s_->wakers.take();
    }
    wake_all(std::move(ws));
  }
  // Replaces the value only when it differs; true when it changed.
  bool set_if_changed(T v) const {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard l(s_->m);
      if (s_->value == v) return false;
      s_->value = std::move(v);
      ++s_->version;
      ws = s_->wakers.take();
    }
    wake_all(std::move(ws));
    return true;
  }

  class Subscriber {
  public:
    Subscriber() = default;
    Subscriber(std::shared_ptr<typename Watch::State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    T get() const {
      std::lock_guard l(s_->m);
      return s_->value;
    }
    // Marks the current value seen and returns it.
    T get_and_mark() {
      std::lock_guard l(s_->m);
      seen_ = s_->version;
      return s_->value;
    }
    bool has_changed() const {
      std::lock_guard l(s_->m);
      return s_->version != seen_;
    }
    class Changed {
    public:
      using Output = Unit;
      explicit Changed(Subscriber* sub) : sub_(sub) {}
      std::optional<Unit> poll(const WakerPtr& w) {
        std::lock_guard l(sub_->s_->m);
        if (sub_->s_->version != sub_->seen_) {
          sub_->seen_ = sub_->s_->version;
          return Unit{};
        }
        sub_->s_->wakers.add(w);
        return std::nullopt;
      }

    private:
      Subscriber* sub_;
    };
    // Ready once the value changed after the last one seen; marks it seen.
    Changed changed() { return Changed(this); }

  private:
    friend class Changed;
    std::shared_ptr<typename Watch::State> s_;
    std::uint64_t seen_ = 0;
  };
  // A subscriber that has seen the current value.
  Subscriber subscribe() const {
    std::lock_guard l(s_->m);
    return Subscriber(s_, s_->version);
  }

private:
  std::shared_ptr<State> s_;
};

// Wakes one waiter; with nobody waiting, stores one permit for the next wait.
class Notify {
  struct State {
    std::mutex m;
    bool permit = false;
    std::vector<WakerPtr> waiters;
  };

public:
  Notify() : s_(std::make_shared<State>()) {}
  void notify_one() const {
    WakerPtr w;
    {
      std::lock_guard l(s_->m);
      while (!s_->waiters.empty()) {
        auto c = std::move(s_->waiters.front());
        s_->waiters.erase(s_->waiters.begin());
        if (!c->fired()) {
          w = std::move(c);
          break;
        }
      }
      if (!w) {
        s_->permit = true;
        return;
      }
      // The waiter takes the permit when it polls again.
      s_->permit = true;
    }
    w->wake();
  }
  class Notified {
  public:
    using Output = Unit;
    explicit Notified(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<Unit> poll(const WakerPtr& w) {
      std::lock_guard l(s_->m);
      if (s_->permit) {
        s_->permit = false;
        return Unit{};
      }
      // A waiter that already fired (a select that went another way, a wait that ran out) is
      // dropped here, so a task that waits round after round leaves no trail behind.
      std::erase_if(s_->waiters, [](const WakerPtr& x) { return x->fired(); });
      s_->waiters.push_back(w);
      return std::nullopt;
    }

  private:
    std::shared_ptr<State> s_;
  };
  Notified notified() const { return Notified(s_); }
  bool has_permit() const {
    std::lock_guard l(s_->m);
    return s_->permit;
  }
  // Waiters registered now (fired ones not yet dropped included); for tests.
  std::size_t waiter_count() const {
    std::lock_guard l(s_->m);
    return s_->waiters.size();
  }

private:
  std::shared_ptr<State> s_;
};

}  // namespace ulo::rt
