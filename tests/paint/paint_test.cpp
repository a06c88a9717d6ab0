// A transparent window painted in software (the round window's kind) must show what its page
// shows now: a box with a shadow that the page removes leaves nothing behind.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <optional>
#include <string>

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

TEST(TransparentPaint, RemovedShadowedBoxLeavesTheWindowClear) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  ASSERT_TRUE(pf::init_desktop().ok());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);

  pf::WebWindowOptions o;
  o.title = "paint";
  o.url = kPage;
  o.width = kW;
  o.height = kH;
  o.transparent = true;
  o.decorations = false;
  o.accelerated = false;
  o.focusable = false;
  bool loaded = false;
  pf::WebWindowCallbacks cb;
  cb.page_loaded = [&](const std::string&) { loaded = true; };
  auto made = pf::create_web_window(o, std::move(cb));
  ASSERT_TRUE(made.ok());
  auto win = std::move(*made);
  ASSERT_TRUE(ulo_test::pump_until([&] { return loaded && win->native_id() != 0; }));
  auto xid = static_cast<Window>(win->native_id());
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(d, xid, &attrs));
  if (attrs.depth != 32) GTEST_SKIP() << "no visual with alpha on this display";

  win->eval("document.getElementById('box').style.display='block'");
  std::optional<Pixels> px;
  ASSERT_TRUE(ulo_test::pump_until([&] {
    px = read_window(d, xid);
    return px && (px->centre >> 24) >= 0x70;
  })) << "the box never showed";

  win->eval("document.getElementById('box').remove()");
  bool clear = ulo_test::pump_until([&] {
    px = read_window(d, xid);
    return px && px->seen == 0;
  }, 10s);
  EXPECT_TRUE(clear) << (px ? px->seen : -1) << " pixels still drawn, centre 0x" << std::hex
                     << (px ? px->centre : 0);

  win->close();
  ulo_test::pump_until([] { return false; }, 200ms);
  XCloseDisplay(d);
}

}  // namespace
