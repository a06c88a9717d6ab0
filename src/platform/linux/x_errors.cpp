// Error recording for private X connections (see x_errors.hpp).
#include "platform/linux/x_errors.hpp"

#include <map>
#include <mutex>

namespace ulo::platform::x11 {

namespace {
std::mutex g_m;
// Never destroyed: connections kept for the program's life close after static destruction.
std::map<Display*, int>& codes() {
  static auto* m = new std::map<Display*, int>();
  return *m;
}
XErrorHandler g_prev = nullptr;
bool g_installed = false;

int on_error(Display* d, XErrorEvent* e) {
  XErrorHandler prev = nullptr;
  {
    std::lock_guard l(g_m);
    auto it = codes().find(d);
    if (it != codes().end()) {
      if (!it->second) it->second = e->error_code;
      return 0;
    }
    prev = g_prev;
  }
  return prev ? prev(d, e) : 0;
}
}  // namespace

void track_errors(Display* d) {
  std::lock_guard l(g_m);
  codes()[d] = 0;
  // Installed once: handlers installed later chain to this one, and installing it again would
  // make two handlers chain to each other.
  if (!g_installed) {
    XErrorHandler old = XSetErrorHandler(on_error);
    if (old != on_error) g_prev = old;
    g_installed = true;
  }
}

void untrack_errors(Display* d) {
  std::lock_guard l(g_m);
  codes().erase(d);
}

int take_error(Display* d) {
  XSync(d, False);
  std::lock_guard l(g_m);
  auto it = codes().find(d);
  if (it == codes().end()) return 0;
  int c = it->second;
  it->second = 0;
  return c;
}

}  // namespace ulo::platform::x11
