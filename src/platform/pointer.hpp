#pragma once
// The pointer and a window's place, read on a display connection of the probe's own, so that a
// loop polling them many times a second never goes through the main thread.
//
//   auto probe = platform::PointerProbe::open();      // none without a display
//   auto at = probe->cursor();                         // physical pixels on the screen
//   auto origin = probe->window_origin(xid);           // the window's top-left corner
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/error.hpp"

namespace ulo::platform {

class PointerProbe {
public:
  virtual ~PointerProbe() = default;
  // Opens its own connection to the display; none when that fails.
  static std::unique_ptr<PointerProbe> open();
  virtual ulo::Result<std::pair<double, double>> cursor() = 0;
  virtual ulo::Result<std::pair<int, int>> window_origin(std::uint64_t native_id) = 0;

  // Both at once, in one trip to the display where the system allows it (a loop's pass).
  struct Sample {
    ulo::Result<std::pair<double, double>> cursor;
    ulo::Result<std::pair<int, int>> origin;
  };
  virtual Sample sample(std::uint64_t native_id) { return {cursor(), window_origin(native_id)}; }
};

}  // namespace ulo::platform
