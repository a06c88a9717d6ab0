// Global keys on X: a key fired with XTest reaches the handler once per press (a held key does
// not repeat), and a key that another X client holds is reported as held.
#include <gtest/gtest.h>

#include "platform/shortcuts.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace p = ulo::platform;
using namespace std::chrono_literals;

namespace {

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, p::KeyState>> events;
  bool wait_count(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return events.size() >= n; });
  }
};

void fake(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
  XFlush(d);
}

class HostKeys : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    d_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(d_);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  Display* d_ = nullptr;
};

TEST_F(HostKeys, XTestKeyReachesTheHandlerAndHeldKeyDoesNotRepeat) {
  Seen seen;
  auto svc = p::create_shortcut_service([&](const p::KeyChord& k, p::KeyState s) {
    std::lock_guard l(seen.m);
    seen.events.emplace_back(k.code, s);
    seen.cv.notify_all();
  });
  ASSERT_TRUE(svc);
  p::KeyChord key{p::kControl | p::kAlt, "KeyK"};
  ASSERT_TRUE(svc.value()->register_key(key));
  EXPECT_TRUE(svc.value()->is_registered(key));
  EXPECT_FALSE(svc.value()->register_key(key));  // already ours
  fake(d_, XK_Control_L, true);
  fake(d_, XK_Alt_L, true);
  fake(d_, XK_k, true);
  fake(d_, XK_k, true);  // the key is still held: a repeat
  fake(d_, XK_k, true);
  fake(d_, XK_k, false);
  fake(d_, XK_Alt_L, false);
  fake(d_, XK_Control_L, false);
  ASSERT_TRUE(seen.wait_count(2));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(seen.m);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0], std::pair(std::string("KeyK"), p::KeyState::Pressed));
    EXPECT_EQ(seen.events[1], std::pair(std::string("KeyK"), p::KeyState::Released));
  }
  // With Caps Lock on the key still works (the Lock variants are grabbed too).
  fake(d_, XK_Caps_Lock, true);
  fake(d_, XK_Caps_Lock, false);
  fake(d_, XK_Control_L, true);
  fake(d_, XK_Alt_L, true);
  fake(d_, XK_k, true);
  fake(d_, XK_k, false);
  fake(d_, XK_Alt_L, false);
  fake(d_, XK_Control_L, false);
  fake(d_, XK_Caps_Lock, true);
  fake(d_, XK_Caps_Lock, false);
  EXPECT_TRUE(seen.wait_count(4));
  ASSERT_TRUE(svc.value()->unregister_key(key));
  EXPECT_FALSE(svc.value()->is_registered(key));
}

TEST_F(HostKeys, KeyHeldByAnotherClientIsReportedHeld) {
  Window root = DefaultRootWindow(d_);
  KeyCode kc = XKeysymToKeycode(d_, XK_j);
  XGrabKey(d_, kc, ControlMask | Mod1Mask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d_, False);
  auto svc = p::create_shortcut_service([](const p::KeyChord&, p::KeyState) {});
  ASSERT_TRUE(svc);
  auto r = svc.value()->register_key(p::KeyChord{p::kControl | p::kAlt | p::kShift, "KeyJ"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(p::kKeyHeldText), std::string::npos) << r.error().message();
  EXPECT_FALSE(svc.value()->is_registered(p::KeyChord{p::kControl | p::kAlt | p::kShift, "KeyJ"}));
  // Once the other client lets go, the key can be had.
  XUngrabKey(d_, kc, ControlMask | Mod1Mask | ShiftMask, root);
  XSync(d_, False);
  EXPECT_TRUE(svc.value()->register_key(p::KeyChord{p::kControl | p::kAlt | p::kShift, "KeyJ"}));
  EXPECT_FALSE(svc.value()->register_key(p::KeyChord{0, "NoSuchKey"}));
}

}  // namespace
