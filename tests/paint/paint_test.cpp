// A transparent window painted in software (the round window's kind) must show what its page
// shows now: a box with a shadow that the page removes leaves nothing behind.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/webview.hpp"
#include "support/desktop_pump.hpp"

namespace pf = ulo::platform;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 320, kH = 240;

const char* kPage =
    "data:text/html,<html><body style='margin:0;background:transparent'>"
    "<div id='box' style='display:none;position:absolute;left:100px;top:80px;width:100px;height:80px;"
    "background:rgba(255,255,255,0.5);box-shadow:0 0 30px rgba(0,0,0,0.6)'></div></body></html>";

struct Pixels {
  long seen = 0;    // pixels that are not (nearly) clear
  unsigned long centre = 0;
};

std::optional<Pixels> read_window(Display* d, Window w) {
  XSync(d, False);
  XImage* im = XGetImage(d, w, 0, 0, kW, kH, AllPlanes, ZPixmap);
  if (!im) return std::nullopt;
  Pixels p;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if ((XGetPixel(im, x, y) >> 24) > 1) ++p.seen;
  p.centre = XGetPixel(im, 150, 120);
  XDestroyImage(im);
  return p;
}

// One transparent window painted in software, the round window's kind, on the test's display;
// closed with the display at the end.
class TransparentPaint : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(pf::init_desktop().ok());
    d_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(d_);
  }
  void TearDown() override {
    if (win_) {
      win_->close();
      ulo_test::pump_until([] { return false; }, 200ms);
    }
    if (d_) XCloseDisplay(d_);
  }

  // Opens `page` at kW x kH; true once it has loaded and its X window exists.
  bool open(const char* page) {
    pf::WebWindowOptions o;
    o.title = "paint";
    o.url = page;
    o.width = kW;
    o.height = kH;
    o.transparent = true;
    o.decorations = false;
    o.accelerated = false;
    o.focusable = false;
    pf::WebWindowCallbacks cb;
    cb.page_loaded = [this](const std::string&) { loaded_ = true; };
    cb.message = [this](std::string body, std::string, pf::MessageReplyPtr reply) {
      sizes_.push_back(std::move(body));
      reply->send("");
    };
    auto made = pf::create_web_window(o, std::move(cb));
    if (!made.ok()) return false;
    win_ = std::move(*made);
    if (!ulo_test::pump_until([&] { return loaded_ && win_->native_id() != 0; })) return false;
    xid_ = static_cast<Window>(win_->native_id());
    return true;
  }
  // The window's depth (32 when its visual has alpha), none when the server does not say.
  std::optional<int> depth() const {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d_, xid_, &attrs)) return std::nullopt;
    return attrs.depth;
  }

  Display* d_ = nullptr;
  std::unique_ptr<pf::WebWindow> win_;
  Window xid_ = 0;
  bool loaded_ = false;
  std::vector<std::string> sizes_;  // the window's sizes as the page reported them
};

TEST_F(TransparentPaint, RemovedShadowedBoxLeavesTheWindowClear) {
  ASSERT_TRUE(open(kPage));
  auto depth_bits = depth();
  ASSERT_TRUE(depth_bits);
  if (*depth_bits != 32) GTEST_SKIP() << "no visual with alpha on this display";

  win_->eval("document.getElementById('box').style.display='block'");
  std::optional<Pixels> px;
  ASSERT_TRUE(ulo_test::pump_until([&] {
    px = read_window(d_, xid_);
    return px && (px->centre >> 24) >= 0x70;
  })) << "the box never showed";

  win_->eval("document.getElementById('box').remove()");
  bool clear = ulo_test::pump_until([&] {
    px = read_window(d_, xid_);
    return px && px->seen == 0;
  }, 10s);
  EXPECT_TRUE(clear) << (px ? px->seen : -1) << " pixels still drawn, centre 0x" << std::hex
                     << (px ? px->centre : 0);
}

// A page whose canvas repaints a disc every frame under a box's shadow (breathing by `amp` px),
// and that reports each new size of its window ("w x h") through the message channel.
const char* kBusyPage =
    "data:text/html,<html><body style='margin:0;background:transparent'>"
    "<canvas id='c' width='200' height='120' style='position:absolute;left:60px;top:110px'></canvas>"
    "<div style='position:absolute;left:40px;top:20px;width:240px;height:60px;border-radius:14px;"
    "background:%23121619f0;box-shadow:0 18px 44px %2300000059'></div>"
    "<script>addEventListener('resize',()=>webkit.messageHandlers.ulo.postMessage(innerWidth+'x'+innerHeight));"
    "const c=document.getElementById('c').getContext('2d');let run=false,d=null,amp=4;"
    "function f(t){if(d)c.clearRect(...d);if(run){const r=20+amp*Math.sin(t/200);c.beginPath();c.arc(100,40,r,0,7);"
    "c.fillStyle='%2346c8eb';c.fill();d=[98-r,38-r,2*r+4,2*r+4];}else d=null;requestAnimationFrame(f);}"
    "requestAnimationFrame(f);</script></body></html>";

unsigned long pixel_at(Display* d, Window w, int x, int y) {
  XSync(d, False);
  XImage* im = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!im) return 0;
  unsigned long v = XGetPixel(im, 0, 0);
  XDestroyImage(im);
  return v;
}

// Where the shadow lies over what the disc repaints, its pixels darken at every frame; once the
// disc stops they must read as the shadow alone again. Meanwhile the store's refreshes must not
// change the page's width: what it places from the left or from the right edge would move.
TEST_F(TransparentPaint, ShadowOverARepaintedAreaReadsTrueOnceTheRepaintsStop) {
  ASSERT_TRUE(open(kBusyPage));
  auto depth_bits = depth();
  ASSERT_TRUE(depth_bits);
  if (*depth_bits != 32) GTEST_SKIP() << "no visual with alpha on this display";
  // In the shadow, inside the disc's repainted square but off the disc itself.
  constexpr int sx = 160 - 22, sy = 110 + 18;
  ulo_test::pump_until([] { return false; }, 500ms);
  const unsigned long truth = pixel_at(d_, xid_, sx, sy);
  ASSERT_GT(truth >> 24, 0u) << "no shadow where the test looks";
  win_->eval("run=true");
  ulo_test::pump_until([] { return false; }, 1500ms);
  win_->eval("run=false");
  unsigned long now = 0;
  const bool back = ulo_test::pump_until([&] {
    now = pixel_at(d_, xid_, sx, sy);
    return (now >> 24) <= (truth >> 24) + 2;
  }, 10s);
  EXPECT_TRUE(back) << std::hex << "the shadow reads 0x" << now << ", alone it was 0x" << truth;
  for (const auto& s : sizes_) EXPECT_EQ(s.substr(0, s.find('x')), std::to_string(kW)) << "the page saw " << s;
}

// Told where its resting figure paints, the window refreshes the store for that figure's repaints
// only where they left a band behind: a disc repainted in place without shrinking asks for no
// refresh (each refresh is a new size the page sees), one that breathes still gets them.
TEST_F(TransparentPaint, AFigureRepaintedInPlaceRefreshesTheStoreOnlyWhereItShrank) {
  ASSERT_TRUE(open(kBusyPage));
  auto depth_bits = depth();
  ASSERT_TRUE(depth_bits);
  if (*depth_bits != 32) GTEST_SKIP() << "no visual with alpha on this display";
  ulo_test::pump_until([] { return false; }, 2500ms);  // past what the page's start changed
  win_->set_figure(pf::PaintRect{120, 100, 90, 100});  // the disc's square in the window, and more
  win_->eval("amp=0;run=true");
  ulo_test::pump_until([] { return false; }, 500ms);
  sizes_.clear();
  ulo_test::pump_until([] { return false; }, 3s);
  EXPECT_LE(sizes_.size(), 1u) << "new sizes in 3 s of a disc repainted in place";
  win_->eval("amp=4");
  sizes_.clear();
  ulo_test::pump_until([this] { return !sizes_.empty(); }, 5s);
  EXPECT_FALSE(sizes_.empty()) << "a breathing disc got no refresh in 5 s";
  win_->eval("run=false");
}

// The busy page's box without a shadow of its own, a hundred pixels high, the disc repainted just
// below it: the window paints the box's shadow under the page.
const char* kShadowlessPage =
    "data:text/html,<html><body style='margin:0;background:transparent'>"
    "<canvas id='c' width='200' height='120' style='position:absolute;left:60px;top:110px'></canvas>"
    "<div style='position:absolute;left:40px;top:20px;width:240px;height:100px;border-radius:14px;"
    "background:%23121619f0'></div>"
    "<script>const c=document.getElementById('c').getContext('2d');let run=false,d=null,amp=4;"
    "function f(t){if(d)c.clearRect(...d);if(run){const r=20+amp*Math.sin(t/200);c.beginPath();c.arc(100,40,r,0,7);"
    "c.fillStyle='%2346c8eb';c.fill();d=[98-r,38-r,2*r+4,2*r+4];}else d=null;requestAnimationFrame(f);}"
    "requestAnimationFrame(f);</script></body></html>";

pf::BoxShadow page_box() {
  pf::BoxShadow b;
  b.x = 40;
  b.top = 20;
  b.width = 240;
  b.height = 100;
  b.radius = 14;
  b.layers = {pf::ShadowLayer{0, 18, 44, 0, 0, 0, 0, 0.35}};
  return b;
}

// Painted under the page, a box's shadow keeps its shade however often the disc beside it
// repaints, and goes when the page has no box; a window whose page draws its own shadows true
// (not see-through) paints none.
TEST_F(TransparentPaint, ShadowsPaintedUnderThePageKeepTheirShadeWhileTheDiscRepaints) {
  ASSERT_TRUE(open(kShadowlessPage));
  auto depth_bits = depth();
  ASSERT_TRUE(depth_bits);
  if (*depth_bits != 32) GTEST_SKIP() << "no visual with alpha on this display";
  ASSERT_TRUE(win_->set_box_shadows({page_box()}));
  // Under the box's bottom edge, inside the disc's repainted square but off the disc; and aside.
  constexpr int sx = 138, sy = 128, ax = 30, ay = 60;
  unsigned long truth = 0, aside = 0;
  ASSERT_TRUE(ulo_test::pump_until([&] {
    truth = pixel_at(d_, xid_, sx, sy);
    aside = pixel_at(d_, xid_, ax, ay);
    return (truth >> 24) > 0x30 && (aside >> 24) > 0;
  })) << std::hex
      << "no shadow: 0x" << truth << " below the box, 0x" << aside << " beside it";
  win_->eval("run=true");
  unsigned long darkest = truth;
  ulo_test::pump_until(
      [&] {
        darkest = std::max(darkest, pixel_at(d_, xid_, sx, sy) >> 24 << 24);
        return false;
      },
      2s);
  win_->eval("run=false");
  EXPECT_LE(darkest >> 24, (truth >> 24) + 1)
      << std::hex << "the shadow darkened to 0x" << darkest << " from 0x" << truth;

  ASSERT_TRUE(win_->set_box_shadows({}));
  unsigned long now = 0, now_aside = 0;
  EXPECT_TRUE(ulo_test::pump_until(
      [&] {
        now = pixel_at(d_, xid_, sx, sy);
        now_aside = pixel_at(d_, xid_, ax, ay);
        return (now >> 24) == 0 && (now_aside >> 24) == 0;
      },
      5s))
      << std::hex << "left: 0x" << now << " below the box, 0x" << now_aside << " beside it";

  pf::WebWindowOptions o;
  o.title = "opaque";
  o.url = "about:blank";
  o.width = 100;
  o.height = 80;
  o.accelerated = false;
  o.visible = false;
  auto opaque = pf::create_web_window(o, {});
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE((*opaque)->set_box_shadows({page_box()}));
  (*opaque)->close();
}

// A box fading in or out tells its opacity alone, and its shadow follows it: half the box, half
// the shadow's alpha; none, no shadow; whole again, the shade it had.
TEST_F(TransparentPaint, AShadowShowsWithItsBoxsOpacity) {
  ASSERT_TRUE(open(kShadowlessPage));
  auto depth_bits = depth();
  ASSERT_TRUE(depth_bits);
  if (*depth_bits != 32) GTEST_SKIP() << "no visual with alpha on this display";
  constexpr int ax = 30, ay = 60;  // beside the box: the shadow alone
  auto alpha_at = [&] { return pixel_at(d_, xid_, ax, ay) >> 24; };
  ASSERT_TRUE(win_->set_box_shadows({page_box()}));
  unsigned long whole = 0;
  ASSERT_TRUE(ulo_test::pump_until([&] { return (whole = alpha_at()) > 0x10; })) << "no shadow beside the box";
  ulo_test::pump_until([] { return false; }, 200ms);
  whole = alpha_at();
  for (double opacity : {0.5, 0.0, 1.0}) {
    pf::BoxShadow b = page_box();
    b.opacity = opacity;
    ASSERT_TRUE(win_->set_box_shadows({b}));
    const double want = static_cast<double>(whole) * opacity;
    unsigned long got = 0;
    EXPECT_TRUE(ulo_test::pump_until([&] { return std::abs(static_cast<double>(got = alpha_at()) - want) <= 2; }, 5s))
        << std::hex << "opacity " << opacity << ": alpha 0x" << got << ", whole 0x" << whole;
  }
}

}  // namespace

// The page knows from its start whether the window paints the boxes' shadows: this one does, and
// a window that is not see-through leaves the page its own.
TEST_F(TransparentPaint, ThePageIsToldAtItsStartWhetherTheWindowPaintsTheShadows) {
  static const char* kAsks =
      "data:text/html,<html><body><script>webkit.messageHandlers.ulo.postMessage("
      "'shadows '+String(window.__ULO_SHELL_SHADOWS__))</script></body></html>";
  ASSERT_TRUE(open(kAsks));
  ASSERT_TRUE(ulo_test::pump_until([&] { return !sizes_.empty(); }, 5s));
  EXPECT_EQ(sizes_.front(), "shadows true");

  pf::WebWindowOptions o;
  o.title = "opaque";
  o.url = kAsks;
  o.width = 100;
  o.height = 80;
  o.accelerated = false;
  o.visible = false;
  std::vector<std::string> told;
  pf::WebWindowCallbacks cb;
  cb.message = [&told](std::string body, std::string, pf::MessageReplyPtr reply) {
    told.push_back(std::move(body));
    reply->send("");
  };
  auto opaque = pf::create_web_window(o, std::move(cb));
  ASSERT_TRUE(opaque.ok());
  EXPECT_TRUE(ulo_test::pump_until([&] { return !told.empty(); }, 5s));
  EXPECT_EQ(told, std::vector<std::string>{"shadows undefined"});
  (*opaque)->close();
  ulo_test::pump_until([] { return false; }, 200ms);
}
