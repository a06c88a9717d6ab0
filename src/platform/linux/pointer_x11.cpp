// The pointer probe on an Xlib connection of its own (one thread at a time uses it).
#include <X11/Xlib.h>

#include "platform/pointer.hpp"

namespace ulo::platform {

namespace {
class X11Probe final : public PointerProbe {
public:
  explicit X11Probe(Display* d) : d_(d) {}
  ~X11Probe() override { XCloseDisplay(d_); }

  ulo::Result<std::pair<double, double>> cursor() override {
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
      return ulo::Error("the pointer is on another screen");
    return std::pair<double, double>(rx, ry);
  }

  ulo::Result<std::pair<int, int>> window_origin(std::uint64_t id) override {
    if (id == 0) return ulo::Error("the window is not shown");
    Window child;
    int x = 0, y = 0;
    // A reply already means the request was handled: no further sync is needed.
    if (!XTranslateCoordinates(d_, static_cast<::Window>(id), DefaultRootWindow(d_), 0, 0, &x, &y, &child))
      return ulo::Error("the window is on another screen");
    return std::pair<int, int>(x, y);
  }

  // One XQueryPointer on the window gives the pointer both on the screen and in the window, and
  // so the window's origin as their difference.
  Sample sample(std::uint64_t id) override {
    if (id == 0) return {cursor(), ulo::Error("the window is not shown")};
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, static_cast<::Window>(id), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
      return {ulo::Error("the pointer is on another screen"), window_origin(id)};
    return {std::pair<double, double>(rx, ry), std::pair<int, int>(rx - wx, ry - wy)};
  }

private:
  Display* d_;
};
}  // namespace

std::unique_ptr<PointerProbe> PointerProbe::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_unique<X11Probe>(d);
}

}  // namespace ulo::platform
