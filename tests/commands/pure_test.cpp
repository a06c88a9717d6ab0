// The cursor's hit test, the loop's period and page point, and the pages windows' origin check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/desktop/cursor.hpp"
#include "lib/desktop/pages.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"

using namespace ulo_lib;

namespace {
// Pins down with tables and worked numbers the rules behind the cursor loop and the pages windows,
// with no display needed. A screen point is turned into a page point, tested against the circle,
// the box and the areas, and the verdict is then weighed against the previous one to decide what
// to switch and tell. The origin tests follow an address from the plain comparison to the
// navigation check, where a fake app records what would be opened and a log capture shows what was
// written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(CursorHit, Table) {
  struct Row {
    double px, py;
    Sphere s;
    ConfirmBox b;
    std::vector<hit::Area> areas;
    bool in;
    const char* what;
  };
  // Left and top edges belong to a box or area, right and bottom edges do not: the box at 10, 10
  // of 200 by 50 holds 10, 10 but neither x = 210 nor y = 60. The circle's edge is outside too. In
  // the row with the huge radius, squares of both numbers would overflow to infinity and compare
  // as equal, so a plain comparison of squares would miss the hit.
  const Row rows[] = {
      {0, 0, {}, {}, {}, false, "nothing reported"},
      {100, 100, {100, 100, 10}, {}, {}, true, "centre"},
      {110, 100, {100, 100, 10}, {}, {}, false, "on the circle's edge"},
      {109.9, 100, {100, 100, 10}, {}, {}, true, "just inside the edge"},
      {100, 100, {100, 100, 0}, {}, {}, false, "radius 0"},
      {100, 100, {100, 100, -5}, {}, {}, false, "negative radius"},
      {10, 10, {}, {10, 10, 200, 50}, {}, true, "box's top-left corner"},
      {210, 20, {}, {10, 10, 200, 50}, {}, false, "box's right edge"},
      {20, 60, {}, {10, 10, 200, 50}, {}, false, "box's bottom edge"},
      {10, 10, {}, {10, 10, 200, 0}, {}, false, "box of height 0"},
      {10, 10, {}, {10, 10, 0, 50}, {}, false, "box of width 0"},
      {1, 2, {}, {}, {{1, 2, 3, 4}}, true, "area's corner"},
      {4, 2, {}, {}, {{1, 2, 3, 4}}, false, "area's right edge"},
      {1, 6, {}, {}, {{1, 2, 3, 4}}, false, "area's bottom edge"},
      {1, 2, {}, {}, {{1, 2, 0, 4}}, false, "area of width 0"},
      {1, 2, {}, {}, {{1, 2, 3, 0}}, false, "area of height 0"},
      {50, 50, {}, {}, {{0, 0, 0, 0}, {40, 40, 20, 20}}, true, "second area"},
      {kNaN, 100, {100, 100, 10}, {}, {}, false, "NaN point (circle)"},
      {10, kNaN, {}, {10, 10, 200, 50}, {}, false, "NaN point (box)"},
      {100, 100, {kNaN, 100, 10}, {}, {}, false, "NaN centre"},
      {100, 100, {100, 100, kNaN}, {}, {}, false, "NaN radius"},
      {10, 10, {}, {10, 10, kNaN, 50}, {}, false, "NaN width"},
      {1, 2, {}, {}, {{1, 2, kNaN, 4}}, false, "NaN area width"},
      {1e200, 0, {0, 0, 1e300}, {}, {}, true, "huge distance within a huge radius"},
      {2e-190, 0, {0, 0, 1e-190}, {}, {}, false, "tiny distance beyond a tiny radius"},
  };
  for (const auto& r : rows) EXPECT_EQ(inside(r.px, r.py, r.s, r.b, r.areas), r.in) << r.what;
}

// `want` holds the new click-through state, then whether there is something to tell. In each row
// the first is the reverse of `inside`. The second is true when the verdict changed, or when the
// window was placed and the cursor is inside, because a placement switches click-through on by
// itself: {false, true, true} wants {false, true}.
TEST(CursorLoopRules, EachReadingAgainstThePreviousVerdict) {
  struct Row {
    bool ignoring, placed, inside;
    CursorStep want;
    const char* what;
  };
  const Row rows[] = {
      {true, false, false, {true, false}, "outside stays click-through, nothing told"},
      {true, false, true, {false, true}, "entering: told inside, the window takes the cursor"},
      {false, false, true, {false, false}, "staying inside: nothing again"},
      {false, false, false, {true, true}, "leaving: told outside, click-through again"},
      {true, true, false, {true, false}, "placed while outside: already agrees"},
      {true, true, true, {false, true}, "placed, then inside: told and taken"},
      {false, true, true, {false, true}, "placed while inside: the window is asked to take the cursor again"},
      {false, true, false, {true, true}, "placed while inside, now outside: the page is told it left"},
  };
  for (const auto& r : rows) EXPECT_EQ(cursor_step(r.ignoring, r.placed, r.inside), r.want) << r.what;
}

TEST(CursorHit, PeriodAndScale) {
  // Zero, negative and NaN all keep the slow period, so a box that is absent or badly reported
  // does not speed up the polling.
  EXPECT_EQ(cursor_period(0), kCursorPeriod);
  EXPECT_EQ(cursor_period(-1), kCursorPeriod);
  EXPECT_EQ(cursor_period(kNaN), kCursorPeriod);
  EXPECT_EQ(cursor_period(200), kCursorFastPeriod);
  EXPECT_EQ(kCursorPeriod.count(), 40);
  EXPECT_EQ(kCursorFastPeriod.count(), 8);
  // The window's origin is subtracted and the rest divided by the scale: 150 / 1.5 = 100 and 30 /
  // 1.5 = 20.
  auto [x, y] = page_point(150, 30, 0, 0, 1.5);
  EXPECT_DOUBLE_EQ(x, 100);
  EXPECT_DOUBLE_EQ(y, 20);
  EXPECT_EQ(cursor_scale(1.5), 1.5);
  // A scale that is unreadable, zero, negative or NaN becomes 1, since page_point divides by it.
  EXPECT_EQ(cursor_scale(ulo::Error("no scale")), 1.0);
  EXPECT_EQ(cursor_scale(0.0), 1.0);
  EXPECT_EQ(cursor_scale(-2.0), 1.0);
  EXPECT_EQ(cursor_scale(kNaN), 1.0);
  auto [x2, y2] = page_point(2020, 110, 1920, 10, 1.0);
  EXPECT_DOUBLE_EQ(x2, 100);
  EXPECT_DOUBLE_EQ(y2, 100);
}

// The area holds what the resting disc repaints (its radius, the breath, the drift, the cleared
// margin) and the caption on either side of it, and stops short of the listening bars' rows; the
// page reports 1.4 times the disc's radius, and with the mode balls open its circle is 65 px wider.
TEST(CursorHit, FigureAreaHoldsTheRestingDiscAndItsCaptionAndNotTheBars) {
  for (const double r : {27.0, 15.0, 60.0}) {  // the default disc, the compact one, a large one
    const auto a = figure_area(Sphere{1180, 650, 1.4 * r}, r);
    ASSERT_TRUE(a) << r;
    // For r = 27 the disc reaches 27.945 + 4.5 = 32.445 and the bars' rows begin at 27 + 12.8 =
    // 39.8, so the area's top must lie between 610.2 and 617.555.
    const double disc_reach = r * 1.035 + 1.5 + 2 + 1;
    EXPECT_LE(a->y, 650 - disc_reach) << r;
    EXPECT_GE(a->y + a->height, 650 + disc_reach) << r;
    EXPECT_GT(a->y, 650 - (r + 0.8 * 16)) << r;
    EXPECT_LT(a->y + a->height, 650 + r + 0.8 * 16) << r;
    EXPECT_LE(a->x, 0);
    EXPECT_GE(a->x + a->width, 8000);
    EXPECT_TRUE(figure_area(Sphere{1180, 650, 1.4 * r * 1.1}, r)) << "the needs pulse's swell";
    // The limit has to grow with the disc: a reported radius of 92 is refused for r = 27, while
    // 92.4 (1.4 * 60 * 1.1) is accepted for r = 60.
    EXPECT_FALSE(figure_area(Sphere{1180, 650, r + 65}, r)) << "the mode balls open, " << r;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Sphere& none : {Sphere{1, 2, 0}, Sphere{1, 2, -3}, Sphere{nan, 2, 30}, Sphere{1, 2, nan}, Sphere{1, 2, 1e300}})
    EXPECT_FALSE(figure_area(none, 27)) << none.x << "," << none.y << " r " << none.radius;
  EXPECT_FALSE(figure_area(Sphere{1, 2, 30}, 0));
}

TEST(PagesOrigin, SameOrigin) {
  struct Row {
    const char* address;
    const char* text;
    bool same;
  };
  // Scheme, host and port must all agree, after the host's case and a default port are evened out.
  // The whole host counts, so a longer host that merely begins with the right one differs. File
  // and data addresses match nothing, not even themselves.
  const Row rows[] = {
      {"https://api.tolvex.app/connect#live", "https://api.tolvex.app", true},
      {"https://API.Tolvex.app:443/x?q=1", "https://api.tolvex.app", true},
      {"http://127.0.0.1:8080/notes/page", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1", true},
      {"http://127.0.0.1:8081/", "http://127.0.0.1:8080", false},
      {"http://api.tolvex.app/", "https://api.tolvex.app", false},
      {"https://evil.example/", "https://api.tolvex.app", false},
      {"https://api.tolvex.app.evil.example/", "https://api.tolvex.app", false},
      {"mailto:a@b.c", "https://api.tolvex.app", false},
      {"file:///etc/passwd", "file:///etc/passwd", false},
      {"data:text/html,hi", "data:text/html,hi", false},
      {"https://api.tolvex.app/", "not an address", false},
      {"https://api.tolvex.app/", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(same_origin(r.address, r.text), r.same) << r.address << " vs " << r.text;
  EXPECT_EQ(address_origin("https://a.example:8443/p?q#f"), std::optional<std::string>("https://a.example:8443"));
}

// A true answer lets the window load the address. A web address of another origin is refused and
// handed to the browser whole, while its log line holds the origin alone, as a path or query may
// carry a token. Mail and file addresses are refused and logged by scheme, with nothing opened.
TEST(PagesOrigin, NavigationCheckAndHandOff) {
  // A ws server address stands for http pages on the same host and port, and wss for https.
  setenv("TOLVEX_SERVER", "ws://127.0.0.1:9", 1);
  ulo_test::FakeApp app;
  ulo::log::Capture logs;
  EXPECT_TRUE(on_navigation(app, "http://127.0.0.1:9/connect#live"));
  EXPECT_TRUE(app.opened().empty());
  EXPECT_FALSE(on_navigation(app, "https://other.example/secret/path?token=x#frag"));
  EXPECT_EQ(app.opened(), std::vector<std::string>{"https://other.example/secret/path?token=x#frag"});
  EXPECT_TRUE(logs.contains("opening https://other.example in the browser"));
  EXPECT_FALSE(logs.contains("secret"));
  EXPECT_FALSE(on_navigation(app, "mailto:someone@example.org"));
  EXPECT_FALSE(on_navigation(app, "file:///etc/passwd"));
  // Still the one address from the foreign link above.
  EXPECT_EQ(app.opened().size(), 1u);
  EXPECT_TRUE(logs.contains("the pages window refused a mailto address"));
  EXPECT_TRUE(logs.contains("the pages window refused a file address"));
  // The server address is read at every check.
  setenv("TOLVEX_SERVER", "wss://other.example", 1);
  EXPECT_TRUE(on_navigation(app, "https://other.example/x"));
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("TOLVEX_SERVER");
}
