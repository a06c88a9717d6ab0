#pragma once
// Exact log lines, beside the capture's own `contains`, which also finds parts of lines.
#include <string_view>

#include "runtime/log.hpp"

namespace ulo_test {

// Whether the capture saw a line that reads exactly `message`.
inline bool has_line(const ulo::log::Capture& cap, std::string_view message) {
  for (const auto& line : cap.lines())
    if (line.message == message) return true;
  return false;
}

}  // namespace ulo_test
