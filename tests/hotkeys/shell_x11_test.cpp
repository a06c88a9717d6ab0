// The action and gate keys on a real X server: keys fired with XTest reach the key handler, a
// key that another X client holds is reported on its entry while the other actions work, and a
// capture lets the keys go and takes them back.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/base/gate_keys.hpp"
#include "lib/commands/hotkey_commands.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "platform/shortcuts.hpp"
#include "runtime/log.hpp"
#include "support/core_loop.hpp"
#include "support/fake_app.hpp"
#include "support/paused_clock.hpp"

namespace rt = ulo::rt;
namespace hk = ulo_lib::hotkeys;
namespace p = ulo::platform;
using namespace ulo_lib;
using namespace std::chrono_literals;

namespace {

// The handle over the platform's shortcut service, whose handler is the program's key handler.
class XKeysApp : public ulo_test::FakeApp {
public:
  using FakeApp::FakeApp;
  ulo::Result<void> start(const App& self) {
    std::weak_ptr<AppHandle> weak = self;
    auto svc = p::create_shortcut_service([weak](const p::KeyChord& k, p::KeyState s) {
      if (auto a = weak.lock()) on_shortcut(a, k, s);
    });
    if (!svc) return svc.error();
    svc_ = std::move(svc.value());
    return {};
  }
  void stop() { svc_.reset(); }
  ulo::Result<void> register_shortcut(const std::string& key) override {
    if (!svc_) return ulo::Error("no shortcut service");
    auto c = chord_of_text(key);
    if (!c) return c.error();
    return svc_->register_key(c.value());
  }
  ulo::Result<void> unregister_shortcut(const std::string& key) override {
    if (!svc_) return ulo::Error("no shortcut service");
    auto c = chord_of_text(key);
    if (!c) return c.error();
    return svc_->unregister_key(c.value());
  }
  bool is_registered(const char* text) { return svc_->is_registered(chord_of_text(text).value()); }

private:
  std::unique_ptr<p::ShortcutService> svc_;
};

// The six keys of one test: the letters J, H, D, R, M, N with the test's own modifiers, so that
// tests running at the same time on one display never hold each other's keys (and none is a
// default: the real program may run on the same display).
hk::CustomKeyMap keys_with(const std::string& mods) {
  return {{hk::Action::Listen, mods + "KeyJ"},  {hk::Action::History, mods + "KeyH"},
          {hk::Action::Dictate, mods + "KeyD"}, {hk::Action::Record, mods + "KeyR"},
          {hk::Action::Meeting, mods + "KeyM"}, {hk::Action::Normal, mods + "KeyN"}};
}

class ShellX11 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    d_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(d_);
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    state.msg_tx = t;
    rx = std::move(r);
    app = std::make_shared<XKeysApp>(&state);
    ASSERT_TRUE(app->start(app).ok());
    core.emplace(app);  // the mode keys post to the main loop
  }
  void TearDown() override {
    core.reset();
    if (app) app->stop();
    if (d_) XCloseDisplay(d_);
  }

  void start_keys(const hk::CustomKeyMap& custom) {
    auto entries = hk::resolve_hotkeys(custom, {});
    register_hotkeys(*app, entries);
    state.keys.with([&](Keys& k) { k.entries = entries; });
  }
  // Presses the modifiers and the key, then lets them go.
  void fire(std::initializer_list<KeySym> mods, KeySym key) {
    for (auto m : mods) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, m), True, CurrentTime);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, key), True, CurrentTime);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, key), False, CurrentTime);
    for (auto m : mods) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, m), False, CurrentTime);
    XSync(d_, False);
  }
  std::optional<turn::Msg> next(std::chrono::milliseconds within = 5000ms) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (auto m = rx.try_recv()) return m;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  HotkeyEntry entry(HotkeyAction a) {
    return state.keys.with([&](Keys& k) { return k.entries[static_cast<std::size_t>(a)]; });
  }

  Display* d_ = nullptr;
  AppState state;
  MsgReceiver rx;
  std::shared_ptr<XKeysApp> app;
  ulo::log::Capture logs;
  std::optional<ulo_test::CoreLoop> core;
};

TEST_F(ShellX11, ListenKeyPutsPressOnTheQueue) {
  start_keys(keys_with("ctrl+super+"));
  fire({XK_Control_L, XK_Super_L}, XK_j);
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (turn::Msg{std::nullopt, turn::input::Press{}}));
  EXPECT_FALSE(next(200ms));  // the release does nothing
  fire({XK_Control_L, XK_Super_L}, XK_d);
  for (int i = 0; i < 500 && !(state.mode.get() == turn::Mode::dictate()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
}

TEST_F(ShellX11, GateKeysAnswerWhileTheyAreOn) {
  GateKeys& gk = *state.gate_keys;
  gk.needs = true;
  apply_gate_keys(gk, *app);
  ASSERT_TRUE(app->is_registered("alt+y")) << "alt+y is held by another client on this display";
  fire({XK_Alt_L}, XK_y);
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (turn::Msg{std::nullopt, turn::input::GateKeyPressed{true}}));
  EXPECT_TRUE(logs.contains("gate answer send by the key alt+KeyY"));
  fire({XK_Alt_L}, XK_c);
  m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (turn::Msg{std::nullopt, turn::input::GateKeyPressed{false}}));

  gk.editing = true;  // edit mode lets them go
  apply_gate_keys(gk, *app);
  EXPECT_FALSE(app->is_registered("alt+y"));
  EXPECT_FALSE(app->is_registered("alt+c"));
  fire({XK_Alt_L}, XK_y);
  EXPECT_FALSE(next(300ms));
  gk.editing = false;
  gk.needs = false;
  apply_gate_keys(gk, *app);
}

TEST_F(ShellX11, KeyHeldByAnotherClientIsReportedWhileTheOthersWork) {
  // Another X client grabs the dictate key first.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const KeyCode d = XKeysymToKeycode(other, XK_d);
  const KeyCode k = XKeysymToKeycode(other, XK_k);
  for (KeyCode c : {d, k})
    XGrabKey(other, c, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
  XSync(other, False);

  start_keys(keys_with("ctrl+alt+super+"));
  EXPECT_EQ(entry(HotkeyAction::Dictate).error, std::string(kKeyHeldElsewhereText));
  for (auto a :
       {HotkeyAction::Listen, HotkeyAction::History, HotkeyAction::Record, HotkeyAction::Meeting, HotkeyAction::Normal})
    EXPECT_EQ(entry(a).error, std::nullopt);
  EXPECT_TRUE(logs.contains("hotkey control+alt+super+KeyD (Dictate) not registered: "));
  EXPECT_EQ(hotkeys_get(*app)[2].error, std::string(kKeyHeldElsewhereText));

  fire({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_j);  // listen still works
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (turn::Msg{std::nullopt, turn::input::Press{}}));
  fire({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_m);  // and so does meeting
  for (int i = 0; i < 500 && !(state.mode.get() == turn::Mode::meeting()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state.mode.get() == turn::Mode::meeting());

  // Moving an action onto the held key fails and leaves its old key working.
  auto r = hotkeys_set(*app, HotkeyAction::Normal, "ctrl+alt+super+k");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r),
            "Another program holds Ctrl+Alt+Win+K, so Tolvex would never hear it. Choose another key.");
  EXPECT_TRUE(app->is_registered("ctrl+alt+super+KeyN"));
  EXPECT_EQ(hotkeys_get(*app)[5].text, "Ctrl+Alt+Win+N");
  for (KeyCode c : {d, k}) XUngrabKey(other, c, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other));
  XCloseDisplay(other);
}

TEST_F(ShellX11, CaptureLetsTheKeysGoAndTakesThemBack) {
  ulo_test::PausedClock clock(true);  // the time-outs fire (and find nothing to do) before the test ends
  const auto custom = keys_with("shift+ctrl+super+");
  start_keys(custom);
  hotkeys_capture(app, true);
  for (const auto& [action, text] : custom) EXPECT_FALSE(app->is_registered(text.c_str())) << text;
  fire({XK_Shift_L, XK_Control_L, XK_Super_L}, XK_j);
  EXPECT_FALSE(next(300ms));  // the press goes to the focused window, not to the handler
  hotkeys_capture(app, false);
  for (const auto& [action, text] : custom) EXPECT_TRUE(app->is_registered(text.c_str())) << text;
  fire({XK_Shift_L, XK_Control_L, XK_Super_L}, XK_j);
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (turn::Msg{std::nullopt, turn::input::Press{}}));

  // A stale time-out's job does nothing; the current one's takes the keys back.
  hotkeys_capture(app, true);  // id 2
  end_capture_if_current(*app, 1);
  EXPECT_FALSE(app->is_registered("shift+ctrl+super+KeyJ"));
  end_capture_if_current(*app, 2);
  EXPECT_TRUE(app->is_registered("shift+ctrl+super+KeyJ"));
  EXPECT_TRUE(logs.contains("the hotkey capture was never ended; taking the keys back"));
}

}  // namespace
