// The keyboard simulator on X11: XTest key events on a connection of the simulator's own. Keys
// it pressed are remembered and released when it closes, so a failed sequence leaves no
// modifier down.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <set>

#include "platform/keyboard.hpp"
#include "platform/linux/x_errors.hpp"

namespace ulo::platform {

namespace {

KeySym keysym(SimKey k) {
  switch (k) {
    case SimKey::Control:
      return XK_Control_L;
    case SimKey::Shift:
      return XK_Shift_L;
    case SimKey::Alt:
      return XK_Alt_L;
    case SimKey::V:
      return XK_v;
  }
  return NoSymbol;
}

// Owns the display connection and its error tracking from construction to destruction.
class XTestKeyboard final : public KeyboardSimulator {
public:
  explicit XTestKeyboard(Display* d) : d_(d) {}
  ~XTestKeyboard() override {
    // Releases are queued first, then XSync makes the server process them before the connection
    // goes.
    for (KeyCode kc : down_) XTestFakeKeyEvent(d_, kc, False, CurrentTime);
    XSync(d_, False);
    x11::untrack_errors(d_);
    XCloseDisplay(d_);
  }

  ulo::Result<void> press(SimKey k) override { return send(k, true); }
  ulo::Result<void> release(SimKey k) override { return send(k, false); }
  ulo::Result<void> click(SimKey k) override {
    // A failed press ends the click here; if the key was already recorded in `down_`, the
    // destructor releases it.
    if (auto r = send(k, true); !r) return r;
    return send(k, false);
  }

  ulo::Result<bool> any_key_held() override {
    // One bit per key code, 32 bytes for 256 codes: code 37 is byte 4, bit 5. Keys held by the
    // user count as well as simulated ones.
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    // Key codes 8 through 255: every code X can report.
    for (int kc = 8; kc < 256; ++kc)
      if (keys[kc / 8] & (1 << (kc % 8))) return true;
    return false;
  }

private:
  ulo::Result<void> send(SimKey k, bool down) {
    // Gives 0 when the current keyboard mapping has no key for the symbol, NoSymbol included.
    KeyCode kc = XKeysymToKeycode(d_, keysym(k));
    if (kc == 0) return ulo::Error("the keyboard has no key for this character");
    if (!XTestFakeKeyEvent(d_, kc, down ? True : False, CurrentTime)) return ulo::Error("sending a key event failed");
    // Recorded before the error check, so that a press which reports an X error is still released
    // at the end.
    if (down) down_.insert(kc);
    else down_.erase(kc);
    if (int e = x11::take_error(d_))
      return ulo::Error("sending a key event failed (X error " + std::to_string(e) + ")");
    return {};
  }

  Display* d_;
  // Key codes pressed and not yet released; pressing one twice keeps a single entry, which one
  // release clears.
  std::set<KeyCode> down_;
};

}  // namespace

ulo::Result<std::unique_ptr<KeyboardSimulator>> KeyboardSimulator::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return ulo::Error("no X display for the keyboard simulator");
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    XCloseDisplay(d);
    return ulo::Error("the display has no XTest extension");
  }
  // Tracking starts only once the extension is known to exist, so the early returns above have
  // none to undo.
  x11::track_errors(d);
  return std::unique_ptr<KeyboardSimulator>(std::make_unique<XTestKeyboard>(d));
}

}  // namespace ulo::platform
