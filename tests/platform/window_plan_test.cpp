// How a new window starts, and how a mapped window's frame is kept within the work area.
#include <gtest/gtest.h>

#include "platform/webview.hpp"

using ulo::platform::fit_frame;
using ulo::platform::plan_toplevel;
using ulo::platform::ScreenRect;
using ulo::platform::WebWindowOptions;

// A framed window's size is cut per axis to the smaller of what was asked and the work area:
// 560x820 in 1280x695 gives 560x695, and 2000x900 gives 1280x695. An undecorated window keeps its
// size even when larger than the area.
TEST(PlanToplevel, FramedWindowsStartWithinTheWorkAreaAndFlagsFollowTheOptions) {
  const ScreenRect work{0, 25, 1280, 695};
  auto opts = [](int w, int h, bool decorations) {
    WebWindowOptions o;
    o.width = w;
    o.height = h;
    o.decorations = decorations;
    return o;
  };
  struct Case {
    const char* what;
    WebWindowOptions o;
    // Empty when the work area is not known. The size is then left as asked, and fit_on_first_map
    // leaves the fitting for later.
    std::optional<ScreenRect> area;
    int width, height;
    bool fit;
  };
  const Case cases[] = {
      {"framed, fits", opts(560, 400, true), work, 560, 400, true},
      {"framed, taller than the area (the notes window)", opts(560, 820, true), work, 560, 695, true},
      {"framed, larger both ways", opts(2000, 900, true), work, 1280, 695, true},
      {"framed, no area known: as asked, still fitted once mapped", opts(560, 820, true), std::nullopt, 560, 820, true},
      {"undecorated: as asked, never fitted (placed by code)", opts(2560, 1440, false), work, 2560, 1440, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = plan_toplevel(c.o, c.area);
    EXPECT_EQ(std::pair(p.width, p.height), std::pair(c.width, c.height));
    EXPECT_EQ(p.fit_on_first_map, c.fit);
  }

  struct Flags {
    bool resizable, decorations, focusable, focus;
    bool plan_resizable, focus_on_map;
  };
  // The rows fix two rules. The plan is resizable when the option says so or the window is
  // undecorated, and the window takes focus on mapping only when both focusable and focus are set.
  const Flags flags[] = {
      {true, true, true, true, true, true},
      {false, true, true, true, false, true},
      {false, false, true, true, true, true},  // undecorated stays resizable for placement
      {true, true, false, true, true, false},  // a window that takes no focus takes none when mapped
      {true, true, true, false, true, false},
  };
  for (const auto& f : flags) {
    WebWindowOptions o;
    o.resizable = f.resizable;
    o.decorations = f.decorations;
    o.focusable = f.focusable;
    o.focus = f.focus;
    const auto p = plan_toplevel(o, std::nullopt);
    EXPECT_EQ(p.resizable, f.plan_resizable) << f.resizable << f.decorations;
    EXPECT_EQ(p.focus_on_map, f.focus_on_map) << f.focusable << f.focus;
  }

  // Moved only when both coordinates are given.
  WebWindowOptions at;
  at.x = 40;
  EXPECT_FALSE(plan_toplevel(at, work).move_to);
  at.y = 60;
  EXPECT_EQ(plan_toplevel(at, work).move_to, std::pair(40, 60));
}

// The frame is moved before anything shrinks. With the area ending at 25 + 695 = 720, a frame from
// 48 to 743 only moves up by 23, because its height of 695 just fits.
TEST(FitFrame, MovesTheFrameAndShrinksThePageByTheFramesOverflow) {
  const ScreenRect work{0, 25, 1280, 695};
  // A frame 2 px wider and 23 px taller than its page (borders and title bar).
  struct Case {
    const char* what;
    ScreenRect frame;
    std::pair<int, int> page;
    std::optional<std::pair<int, int>> corner, page_size;
  };
  // The page loses what the frame has too much: a height of 843 is 148 over 695, so the page goes
  // from 820 to 672. In the last row 5000 is 4305 over, more than the page's 100, so the height
  // stops at 1.
  const Case cases[] = {
      {"inside: nothing to do", {100, 100, 562, 423}, {560, 400}, std::nullopt, std::nullopt},
      {"below the bottom edge: moved, page kept", {360, 48, 562, 695}, {560, 672}, std::pair(360, 25), std::nullopt},
      {"taller than the area: page shorter by the overflow", {360, 25, 562, 843}, {560, 820}, std::pair(360, 25),
       std::pair(560, 672)},
      {"wider and taller: both", {-10, 0, 1400, 900}, {1398, 877}, std::pair(0, 25), std::pair(1278, 672)},
      {"a frame far larger than its page: the page keeps a pixel", {0, 25, 1280, 5000}, {100, 100}, std::pair(0, 25),
       std::pair(100, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fit = fit_frame(c.frame, work, c.page);
    // No result means that nothing has to change, so a row without a corner expects none.
    ASSERT_EQ(fit.has_value(), c.corner.has_value());
    if (!fit) continue;
    EXPECT_EQ(std::pair(fit->x, fit->y), *c.corner);
    // Stays empty when moving alone is enough, so a caller can leave the page size untouched.
    EXPECT_EQ(fit->page_size, c.page_size);
  }
  // An empty work area means unknown and leaves the frame alone; taken literally, it would pull
  // the window to the origin and shrink the page to a pixel.
  EXPECT_FALSE(fit_frame({3100, 1000, 300, 200}, {}, {298, 177})) << "no work area known";
}
