// The foreground window on X11: the window manager's _NET_ACTIVE_WINDOW, else the input focus
// (no window manager), walked up to the top-level window that carries the client's properties.
// Title from _NET_WM_NAME (UTF-8), else WM_NAME; program from _NET_WM_PID through /proc.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/foreground.hpp"
#include "platform/linux/x_errors.hpp"

namespace ulo::platform {

namespace {

struct Conn {
  Display* d = XOpenDisplay(nullptr);
  Conn() {
    if (d) x11::track_errors(d);
  }
  ~Conn() {
    if (d) {
      x11::untrack_errors(d);
      XCloseDisplay(d);
    }
  }
};

// One property of `w`, read whole (up to 1 MiB); none when missing or of another type.
std::optional<std::string> read_property(Display* d, ::Window w, Atom prop, Atom type, int* format_out = nullptr) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 18, False, type, &actual, &format, &n, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && actual != None && (type == AnyPropertyType || actual == type)) {
    std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out = std::string(reinterpret_cast<const char*>(data), n * unit);
    if (format_out) *format_out = format;
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> read_cardinal(Display* d, ::Window w, Atom prop, Atom type) {
  int format = 0;
  auto v = read_property(d, w, prop, type, &format);
  if (!v || format != 32 || v->size() < sizeof(long)) return std::nullopt;
  unsigned long out = 0;
  std::memcpy(&out, v->data(), sizeof(long));
  return out;
}

bool has_property(Display* d, ::Window w, Atom prop) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int r = XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &actual, &format, &n, &after, &data);
  if (data) XFree(data);
  return r == Success && actual != None;
}

// The input focus's top-level client: the focus window or its nearest ancestor with WM_NAME,
// _NET_WM_NAME or _NET_WM_PID (GTK focuses a child of its top-level window).
::Window focus_client(Display* d, Atom net_name, Atom net_pid) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  ::Window root = DefaultRootWindow(d);
  if (focus == None || focus == PointerRoot || focus == root) return None;
  ::Window w = focus;
  for (int depth = 0; depth < 32 && w != None && w != root; ++depth) {
    if (has_property(d, w, XA_WM_NAME) || has_property(d, w, net_name) || has_property(d, w, net_pid)) return w;
    ::Window r = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return focus;
}

std::string window_title(Display* d, ::Window w, Atom net_name, Atom utf8) {
  if (auto t = read_property(d, w, net_name, utf8)) return *t;
  XTextProperty tp{};
  std::string out;
  if (XGetWMName(d, w, &tp) && tp.value) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= Success && list && count > 0) {
      out = list[0];
    } else {
      out.assign(reinterpret_cast<const char*>(tp.value), tp.nitems);
    }
    if (list) XFreeStringList(list);
    XFree(tp.value);
  }
  return out;
}

// True unless the window says it belongs to a client on another machine (WM_CLIENT_MACHINE).
bool local_client(Display* d, ::Window w) {
  auto machine = read_property(d, w, XA_WM_CLIENT_MACHINE, XA_STRING);
  if (!machine || machine->empty()) return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return true;
  std::string m = machine->c_str();  // up to the first NUL
  std::string h = host;
  return m == h || m.rfind(h + ".", 0) == 0 || h.rfind(m + ".", 0) == 0;
}

}  // namespace

std::optional<ForegroundWindow> foreground_window() {
  Conn c;
  if (!c.d) return std::nullopt;
  Display* d = c.d;
  ::Window root = DefaultRootWindow(d);
  Atom net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);

  ::Window w = None;
  // A window manager that supports the property always sets it; 0 there means "none active".
  bool has_wm_answer = false;
  if (auto active = read_cardinal(d, root, net_active, XA_WINDOW)) {
    has_wm_answer = true;
    w = static_cast<::Window>(*active);
  }
  if (!has_wm_answer) w = focus_client(d, net_name, net_pid);
  if (w == None) {
    (void)x11::take_error(d);
    return std::nullopt;
  }

  ForegroundWindow out;
  out.title = window_title(d, w, net_name, utf8);
  // A process id means something here only for a client of this machine.
  if (auto pid = read_cardinal(d, w, net_pid, XA_CARDINAL); pid && *pid > 0 && local_client(d, w)) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
    if (!ec) out.program_path = exe.string();
  }
  // A window that vanished between the calls reads as a window without properties.
  (void)x11::take_error(d);
  return out;
}

}  // namespace ulo::platform
