// System-wide keys on X11: XGrabKey on the root window of a connection of our own, grabbed with
// every combination of Lock and NumLock so that those never stop a key; a grab that another
// client holds comes back as BadAccess. Detectable auto-repeat makes a held key one press.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/shortcuts.hpp"
#include "runtime/log.hpp"

namespace ulo::platform {

namespace {

// Xlib has one error handler for the whole process, so what it collects is global too. on_x_error
// does not take this lock itself: XSync runs it on the thread that already holds the lock, and a
// second lock would deadlock.
std::mutex g_err_m;
Display* g_err_dpy = nullptr;  // the connection whose errors we collect
int g_err_code = 0;
XErrorHandler g_prev_handler = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  if (d == g_err_dpy) {
    // The first error is kept, since one registration sends four grabs and several may fail.
    // Returning 0 lets the program go on, where Xlib's default handler would end it.
    if (!g_err_code) g_err_code = e->error_code;
    return 0;
  }
  return g_prev_handler ? g_prev_handler(d, e) : 0;
}

KeySym code_keysym(const std::string& code) {
  static const std::map<std::string, KeySym> named = {
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"PrintScreen", XK_Print},
      {"ScrollLock", XK_Scroll_Lock},
      {"Pause", XK_Pause},
      {"CapsLock", XK_Caps_Lock},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadEnter", XK_KP_Enter},
      {"ContextMenu", XK_Menu},
  };
  if (auto it = named.find(code); it != named.end()) return it->second;
  // The letter keysyms follow one another, as the digits do below: "KeyC" gives XK_a + 2, which is
  // XK_c.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return XK_KP_0 + (code[6] - '0');
  // "F12" gives n = 12 and XK_F1 + 11; "F0", "F25" and "Fx" end as NoSymbol.
  if (code.size() >= 2 && code[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < code.size(); ++i) {
      if (code[i] < '0' || code[i] > '9') return NoSymbol;
      n = n * 10 + (code[i] - '0');
    }
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  return NoSymbol;
}

// Shift with Alt gives 1 | 8 = 9. Lock and NumLock never enter this mask, because it is half of
// the key in grabs_ and the loop strips them from events to match.
unsigned mods_mask(std::uint32_t m) {
  unsigned x = 0;
  if (m & kShift) x |= ShiftMask;
  if (m & kControl) x |= ControlMask;
  if (m & kAlt) x |= Mod1Mask;
  if (m & kSuper) x |= Mod4Mask;
  return x;
}

// Callers register keys on their own threads while one worker thread reads the events and runs the
// handler. Both sides use the same connection, so each takes m_ around its Xlib calls once the
// worker runs.
class X11Shortcuts final : public ShortcutService {
public:
  explicit X11Shortcuts(std::function<void(const KeyChord&, KeyState)> h) : handler_(std::move(h)) {}
  ~X11Shortcuts() override {
    // The flag is set before the byte is written, so the woken loop sees it. The display and the
    // pipe are closed only after the join, because the loop uses both until it ends.
    stop_.store(true);
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (dpy_) {
      std::lock_guard l(g_err_m);
      if (g_err_dpy == dpy_) g_err_dpy = nullptr;
      XCloseDisplay(dpy_);
    }
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  ulo::Result<void> start() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return ulo::Error("no X display for global keys");
    root_ = DefaultRootWindow(dpy_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    numlock_ = numlock_mask();
    {
      std::lock_guard l(g_err_m);
      XErrorHandler prev = XSetErrorHandler(on_x_error);
      // When our handler is already installed, prev is on_x_error itself; storing it would make
      // foreign errors call it without end.
      if (prev != on_x_error) g_prev_handler = prev;
      g_err_dpy = dpy_;
    }
    XSelectInput(dpy_, root_, KeyPressMask | KeyReleaseMask);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return ulo::Error("no wake pipe for global keys");
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ulo::Result<void> register_key(const KeyChord& key) override {
    KeySym sym = code_keysym(key.code);
    if (sym == NoSymbol) return ulo::Error("unknown key " + key.code);
    std::lock_guard l(m_);
    KeyCode kc = XKeysymToKeycode(dpy_, sym);
    if (!kc) return ulo::Error("unknown key " + key.code);
    unsigned mask = mods_mask(key.mods);
    auto id = std::make_pair(static_cast<unsigned>(kc), mask);
    // Two codes that land on the same key code and modifiers count as one. The server would not
    // report this, since a client may grab its own key again without an error.
    if (grabs_.count(id)) return ulo::Error("already registered");
    std::lock_guard el(g_err_m);
    // Errors of earlier requests are brought in first and then cleared, so that they are not
    // blamed on this grab.
    XSync(dpy_, False);
    g_err_code = 0;
    for (unsigned extra : variants()) XGrabKey(dpy_, kc, mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply, so a refusal is known only after this round trip.
    XSync(dpy_, False);
    int err = std::exchange(g_err_code, 0);
    if (err) {
      // Some of the four grabs may have succeeded; all are released, so that a failed registration
      // holds nothing.
      for (unsigned extra : variants()) XUngrabKey(dpy_, kc, mask | extra, root_);
      XSync(dpy_, False);
      g_err_code = 0;
      if (err == BadAccess) return ulo::Error(std::string("the key is ") + kKeyHeldText);
      return ulo::Error("registering the key failed (X error " + std::to_string(err) + ")");
    }
    // The syncs above may have moved key events into Xlib's queue, where poll on the socket cannot
    // see them; the byte written next makes the loop look.
    grabs_[id] = key;
    (void)!write(wake_[1], "r", 1);
    return {};
  }

  ulo::Result<void> unregister_key(const KeyChord& key) override {
    KeySym sym = code_keysym(key.code);
    if (sym == NoSymbol) return ulo::Error("unknown key " + key.code);
    std::lock_guard l(m_);
    KeyCode kc = XKeysymToKeycode(dpy_, sym);
    auto id = std::make_pair(static_cast<unsigned>(kc), mods_mask(key.mods));
    if (!grabs_.erase(id)) return ulo::Error("not registered");
    // Otherwise a key unregistered while held would have its first press after a new registration
    // taken for auto-repeat.
    down_.erase(id);
    std::lock_guard el(g_err_m);
    for (unsigned extra : variants()) XUngrabKey(dpy_, kc, id.second | extra, root_);
    XSync(dpy_, False);
    g_err_code = 0;
    return {};
  }

  bool is_registered(const KeyChord& key) override {
    KeySym sym = code_keysym(key.code);
    if (sym == NoSymbol) return false;
    std::lock_guard l(m_);
    KeyCode kc = XKeysymToKeycode(dpy_, sym);
    return grabs_.count({static_cast<unsigned>(kc), mods_mask(key.mods)}) > 0;
  }

private:
  // With NumLock on Mod2 these are 0, 2, 16 and 18, each a separate grab because the server
  // matches modifiers exactly.
  std::vector<unsigned> variants() const {
    return {0u, static_cast<unsigned>(LockMask), numlock_, numlock_ | static_cast<unsigned>(LockMask)};
  }
  // The map has eight rows of max_keypermod key codes, and row i stands for bit i: Num Lock in row
  // 4 gives 16. Mod2 stays when no row has it.
  unsigned numlock_mask() {
    unsigned mask = Mod2Mask;
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    KeyCode nl = XKeysymToKeycode(dpy_, XK_Num_Lock);
    if (map && nl) {
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < map->max_keypermod; ++j)
          if (map->modifiermap[i * map->max_keypermod + j] == nl) mask = 1u << i;
    }
    if (map) XFreeModifiermap(map);
    return mask;
  }

  void loop() {
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop_.load()) {
      std::vector<std::pair<KeyChord, KeyState>> out;
      {
        std::lock_guard l(m_);
        // The queue is emptied before each poll, since events already read from the socket no
        // longer make it readable.
        while (XPending(dpy_)) {
          XEvent ev;
          XNextEvent(dpy_, &ev);
          if (ev.type != KeyPress && ev.type != KeyRelease) continue;
          unsigned mask = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
          auto id = std::make_pair(ev.xkey.keycode, mask);
          auto it = grabs_.find(id);
          if (it == grabs_.end()) {
            // A release may come with other modifiers down: match by key code alone.
            if (ev.type == KeyRelease) {
              // With Ctrl+K held and Ctrl let go first, K's release carries no modifiers and
              // misses grabs_, but down_ still has the pair with Ctrl.
              for (auto d = down_.begin(); d != down_.end(); ++d)
                if (d->first == ev.xkey.keycode) {
                  auto g = grabs_.find(*d);
                  if (g != grabs_.end()) out.emplace_back(g->second, KeyState::Released);
                  // Erasing ends the iterator's life, so the loop must stop here.
                  down_.erase(d);
                  break;
                }
            }
            continue;
          }
          if (ev.type == KeyPress) {
            if (!down_.insert(id).second) continue;  // auto-repeat of a held key
            out.emplace_back(it->second, KeyState::Pressed);
          } else {
            down_.erase(id);
            out.emplace_back(it->second, KeyState::Released);
          }
        }
      }
      // The handler runs after m_ is released, so it may register or unregister keys itself
      // without deadlock. An exception leaving it would end the process from this thread.
      for (auto& [k, s] : out) {
        try {
          if (handler_) handler_(k, s);
        } catch (...) {
          ulo::log::error("ulo_lib", "the key handler failed");
        }
      }
      fds[0].revents = fds[1].revents = 0;
      // The timeout bounds the wait for events that an unregister's sync has queued, as that
      // writes no byte to the pipe.
      if (poll(fds, 2, 500) > 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
      }
    }
  }

  std::function<void(const KeyChord&, KeyState)> handler_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  unsigned numlock_ = Mod2Mask;
  // Guards grabs_, down_ and the use of dpy_; where both locks are needed it is taken before
  // g_err_m.
  std::mutex m_;
  std::map<std::pair<unsigned, unsigned>, KeyChord> grabs_;
  // Pairs from grabs_ reported as pressed and not yet released.
  std::set<std::pair<unsigned, unsigned>> down_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// The handler is called on the service's own thread, not the caller's. If start fails, the
// half-built object is destroyed here, and its destructor skips whatever was not opened.
ulo::Result<std::unique_ptr<ShortcutService>> create_shortcut_service(
    std::function<void(const KeyChord& key, KeyState state)> handler) {
  auto s = std::make_unique<X11Shortcuts>(std::move(handler));
  if (auto r = s->start(); !r) return r.error();
  return std::unique_ptr<ShortcutService>(std::move(s));
}

}  // namespace ulo::platform
