// Fitting a window's rectangle into a monitor's work area.
#include <algorithm>

#include "platform/desktop.hpp"

namespace ulo::platform {

ScreenRect fit_into(const ScreenRect& r, const ScreenRect& area) {
  if (area.width <= 0 || area.height <= 0) return r;
  ScreenRect out = r;
  out.width = std::min(r.width, area.width);
  out.height = std::min(r.height, area.height);
  out.x = std::clamp(r.x, area.x, area.x + area.width - out.width);
  out.y = std::clamp(r.y, area.y, area.y + area.height - out.height);
  return out;
}

}  // namespace ulo::platform
