// The pointer probe on its own display connection (needs a display; skipped without one).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/pointer.hpp"

// Sets a known pointer position and window through one display connection and checks that the
// probe, on its own connection, reads the same values, singly and in one sample.
TEST(PointerProbe, ReadsThePointerAndAWindowsOrigin) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) GTEST_SKIP() << "no display";
  auto probe = ulo::platform::PointerProbe::open();
  ASSERT_TRUE(probe);
  ::Window root = DefaultRootWindow(d);
  XWarpPointer(d, None, root, 0, 0, 0, 0, 300, 200);
  // Waits until the server has carried out the warp; otherwise the probe's query on the other
  // connection could overtake it.
  XSync(d, False);
  auto at = probe->cursor();
  ASSERT_TRUE(at);
  EXPECT_EQ(at.value(), (std::pair<double, double>(300, 200)));
  ::Window w = XCreateSimpleWindow(d, root, 40, 30, 50, 50, 0, 0, 0);
  XSync(d, False);
  auto origin = probe->window_origin(static_cast<std::uint64_t>(w));
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin.value(), (std::pair<int, int>(40, 30)));
  EXPECT_FALSE(probe->window_origin(0));
  // The loop's one-trip sample agrees with the two queries.
  auto both = probe->sample(static_cast<std::uint64_t>(w));
  ASSERT_TRUE(both.cursor && both.origin);
  EXPECT_EQ(both.cursor.value(), (std::pair<double, double>(300, 200)));
  EXPECT_EQ(both.origin.value(), (std::pair<int, int>(40, 30)));
  // Id 0 costs the sample its origin but not its cursor.
  auto none = probe->sample(0);
  EXPECT_TRUE(none.cursor);
  EXPECT_FALSE(none.origin);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}
