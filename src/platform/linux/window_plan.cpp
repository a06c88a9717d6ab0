// The rules of a new window's start and of keeping its frame within the work area; the GTK
// window carries them out.
#include <algorithm>

#include "platform/webview.hpp"

namespace ulo::platform {

ToplevelPlan plan_toplevel(const WebWindowOptions& o, const std::optional<ScreenRect>& work_area) {
  ToplevelPlan p;
  p.width = o.width;
  p.height = o.height;
  if (o.decorations) {
    if (work_area) {
      p.width = std::min(o.width, work_area->width);
      p.height = std::min(o.height, work_area->height);
    }
    p.fit_on_first_map = true;
  }
  p.resizable = o.resizable || !o.decorations;
  p.focus_on_map = o.focusable && o.focus;
  if (o.x && o.y) p.move_to = std::pair{*o.x, *o.y};
  return p;
}

std::optional<FrameFit> fit_frame(const ScreenRect& frame, const ScreenRect& area, std::pair<int, int> page) {
  const ScreenRect fitted = fit_into(frame, area);
  if (fitted == frame) return std::nullopt;
  FrameFit fit{fitted.x, fitted.y, std::nullopt};
  if (fitted.width != frame.width || fitted.height != frame.height)
    fit.page_size = std::pair{std::max(1, page.first - (frame.width - fitted.width)),
                              std::max(1, page.second - (frame.height - fitted.height))};
  return fit;
}

}  // namespace ulo::platform
