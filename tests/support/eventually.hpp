#pragma once
// Waiting in real time for what another thread or process does, where there is no event of its
// own to wait on: the predicate is tried again after each step until it holds or time is up.
#include <chrono>
#include <thread>
#include <utility>

namespace ulo_test {

// Tries `f` until it holds or `timeout` has run out, running `step` between tries. The last try
// comes after the time is up, so a success at the very end still counts.
template <class F, class Step>
bool eventually(F f, std::chrono::milliseconds timeout, Step step) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    step();
  }
  return f();
}

// The same with a 10 ms sleep between tries.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return eventually(std::move(f), timeout, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

}  // namespace ulo_test
