#pragma once
// For tests on the thread that runs the desktop loop: waiting means running the loop, or the
// windows, the tray and the bus never get to answer.
#include <chrono>
#include <thread>
#include <utility>

#include "platform/desktop.hpp"
#include "support/eventually.hpp"

namespace ulo_test {

// Runs the desktop loop until the predicate holds or `limit` has run out.
template <class P>
bool pump_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually(std::move(pred), limit, [] {
    ulo::platform::iterate_desktop_loop(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

}  // namespace ulo_test
