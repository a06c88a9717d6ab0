#pragma once
// A value filled once by a completion on another thread (an Asio handler) and awaited by one of
// the runtime's tasks: the first fill wins, and once taken the slot is never ready again.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/async.hpp"

namespace ulo_lib::link {

template <class T>
struct Slot {
  std::mutex m;
  std::optional<T> value;
  bool taken = false;
  ulo::rt::WakerList wakers;
  void fill(T v) {
    std::vector<ulo::rt::WakerPtr> ws;
    {
      std::lock_guard l(m);
      if (value || taken) return;
      value.emplace(std::move(v));
      ws = wakers.take();
    }
    ulo::rt::wake_all(std::move(ws));
  }
  std::optional<T> poll(const ulo::rt::WakerPtr& w) {
    std::lock_guard l(m);
    if (value) {
      taken = true;
      T out = std::move(*value);
      value.reset();
      return out;
    }
    if (taken) return std::nullopt;  // given away already; never ready again
    wakers.add(w);
    return std::nullopt;
  }
};

template <class T>
auto await_slot(std::shared_ptr<Slot<T>> s) {
  return ulo::rt::poll_fn<T>([s](const ulo::rt::WakerPtr& w) { return s->poll(w); });
}

}  // namespace ulo_lib::link
