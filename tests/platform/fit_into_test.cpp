// Fitting a window into a monitor's work area.
#include <gtest/gtest.h>

#include "platform/desktop.hpp"

using ulo::platform::fit_into;
using ulo::platform::ScreenRect;

TEST(FitInto, KeepsWhatFitsMovesAndShrinksTheRest) {
  // A 1280x720 screen with a 25 px panel along its top; a second monitor to its right.
  const ScreenRect work{0, 25, 1280, 695};
  // Its x starts at 1280, where the first screen ends, so results here must keep the area's
  // origin.
  const ScreenRect right{1280, 0, 1920, 1080};
  struct Case {
    const char* what;
    ScreenRect window, area, fitted;
  };
  // The work area ends at x 1280 and y 25 + 695 = 720. A window at x 1100 and 480 wide would reach
  // 1580, so it moves to 1280 - 480 = 800. On the second monitor the limits are 3200 and 1080,
  // giving 3200 - 300 = 2900 and 1080 - 200 = 880. Size shrinks only where it exceeds the area:
  // 843 becomes 695, while the width 562 stays.
  const Case cases[] = {
      {"inside: unchanged", {100, 100, 560, 400}, work, {100, 100, 560, 400}},
      {"on the area's edges: unchanged", {0, 25, 1280, 695}, work, {0, 25, 1280, 695}},
      {"taller than the area (the notes window's frame)", {360, 25, 562, 843}, work, {360, 25, 562, 695}},
      {"below the bottom edge: moved up", {360, 48, 560, 695}, work, {360, 25, 560, 695}},
      {"under the panel: moved down", {10, 0, 300, 200}, work, {10, 25, 300, 200}},
      {"past the right edge: moved left", {1100, 100, 480, 300}, work, {800, 100, 480, 300}},
      {"left of the area: moved right", {-50, 100, 480, 300}, work, {0, 100, 480, 300}},
      {"larger both ways: the whole area", {-10, -10, 2000, 900}, work, {0, 25, 1280, 695}},
      {"on the second monitor: kept to it", {3100, 1000, 300, 200}, right, {2900, 880, 300, 200}},
      {"no work area known: unchanged", {3100, 1000, 300, 200}, {}, {3100, 1000, 300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenRect got = fit_into(c.window, c.area);
    EXPECT_EQ(got, c.fitted) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    // Fitting what fits changes nothing.
    EXPECT_EQ(fit_into(got, c.area), got);
  }
}
