// Watches an area of the screen and tells when a drawing in colour first shows there: the moment
// the first frame of a page (the ulo, the floor's disc) is on the screen as the user sees it (with
// a compositor, what it has put together).
//   host_first_pixels X Y WIDTH HEIGHT [TIMEOUT_MS=60000]
// Takes the area as it is now, prints "watching" and then reads it again every 2 ms; once at least
// kEnough pixels are in colour (one channel more than kChroma apart from another) and differ from
// the first reading by more than kDelta on some channel, prints "first pixels at <ms since the
// epoch>" (the time of the reading that saw them) and ends with 0; prints "no pixels within
// <timeout> ms" and ends with 1 otherwise. Grey, black or white (a window's plain background
// shown for a moment as it maps or grows) is not a drawing.
// Not a test: scripts/measure and the end-to-end measuring run time start-up with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kDelta = 24;
constexpr int kChroma = 48;
constexpr int kEnough = 30;

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The area's pixels as 0xRRGGBB, or empty when it could not be read.
std::vector<unsigned long> read_area(Display* d, Window root, int x, int y, int w, int h) {
  XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return {};
  std::vector<unsigned long> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) out[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] = XGetPixel(img, i, j) & 0xffffff;
  XDestroyImage(img);
  return out;
}

bool coloured(unsigned long p) {
  const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff), b = static_cast<int>(p & 0xff);
  return std::max({r, g, b}) - std::min({r, g, b}) > kChroma;
}

bool differs(unsigned long a, unsigned long b) {
  for (int shift : {0, 8, 16}) {
    const int ca = static_cast<int>((a >> shift) & 0xff), cb = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(ca - cb) > kDelta) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  XWindowAttributes ra;
  XGetWindowAttributes(d, root, &ra);
  // The area, kept on the screen.
  int x = std::max(0, std::atoi(argv[1])), y = std::max(0, std::atoi(argv[2]));
  int w = std::min(std::atoi(argv[3]), ra.width - x), h = std::min(std::atoi(argv[4]), ra.height - y);
  const long long timeout = argc > 5 ? std::atoll(argv[5]) : 60000;
  if (w <= 0 || h <= 0) {
    std::fprintf(stderr, "the area lies off the screen\n");
    return 2;
  }
  const std::vector<unsigned long> before = read_area(d, root, x, y, w, h);
  if (before.empty()) {
    std::fprintf(stderr, "the screen could not be read\n");
    return 2;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  const long long start = now_ms();
  for (;;) {
    const long long at = now_ms();
    const std::vector<unsigned long> seen = read_area(d, root, x, y, w, h);
    int changed = 0;
    for (std::size_t i = 0; i < seen.size() && i < before.size(); ++i)
      if (coloured(seen[i]) && differs(seen[i], before[i])) ++changed;
    if (changed >= kEnough) {
      std::printf("first pixels at %lld\n", at);
      std::fflush(stdout);
      XCloseDisplay(d);
      return 0;
    }
    if (at - start > timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("no pixels within %lld ms\n", timeout);
  XCloseDisplay(d);
  return 1;
}
