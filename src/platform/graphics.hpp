#pragma once
// How the round window is painted: by WebKit's accelerated compositing on a graphics card, or in
// software, only the parts that changed. Chosen once at start from the machine's GL renderer,
// which is asked in a child process: a GL driver, once loaded, stays (Mesa's software rasteriser
// brings LLVM, which can never be unloaded).
#include <optional>
#include <string>
#include <string_view>

namespace ulo::platform {

// Whether a GL renderer's name (GL_RENDERER) is a graphics card's rather than a software
// rasteriser's (llvmpipe, softpipe, swrast and their kin).
bool is_hardware_renderer(std::string_view renderer);

struct PaintPath {
  bool accelerated = false;
  std::string reason;  // why, for the log
};

// The round window's path for a machine whose GL renderer is `renderer` (none: no GL at all).
PaintPath choose_paint_path(const std::optional<std::string>& renderer);

// The machine's GL renderer as a child process finds it through EGL; none when the child finds no
// GL, fails or takes longer than `timeout_ms`. This process loads no GL library for it.
std::optional<std::string> probe_gl_renderer(int timeout_ms = 5000);

// At start, before any thread and before the desktop: probes, chooses, and on the software path
// keeps GTK from making GL contexts of its own (it would start the software rasteriser's
// threads in this process for nothing). Later calls give the first choice.
const PaintPath& choose_graphics();

// The choice made at start; the software path when none was made (tests, tools).
PaintPath graphics_choice();

// Where a view's partial repaint lies (bounds, logical pixels).
struct PaintRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PaintRect&, const PaintRect&) = default;
};

// Whether a repaint lies where the one before it did, every edge within `slack` pixels: the same
// animation going on (a breathing figure), not something that appeared, moved or went away.
bool repaint_in_place(const PaintRect& before, const PaintRect& now, int slack);

// The smallest rectangle that holds both.
PaintRect paint_union(const PaintRect& a, const PaintRect& b);

// How many pixels `all` reaches beyond `now` on its farthest side (0 when `now` holds it).
int reach_beyond(const PaintRect& all, const PaintRect& now);

// When a view whose partial repaints are laid over its store's old pixels (WebKitGTK's software
// store of a transparent page) must start from a fresh store. Pixels that should have turned
// clearer keep their old colour until then: where the drawing withdrew (a breathing figure
// shrinking, drifting, something taken away) and where it faded.
//   - A repaint that changed place (something appeared, moved or went away) asks for a refresh a
//     few frames later, and for the next `kLively` every burst of repaints gets one 300 ms after
//     its first (fades follow such changes).
//   - Once only the same animation has repainted in place for that long, a refresh comes when
//     what was repainted since the last fresh store reaches more than `kTrailPx` beyond the latest
//     repaint (the drawing withdrew by that much), and at the latest 1 s after the burst's first.
// Times in ms on any steady clock; `repainted` gives the time by which a refresh is wanted.
class StoreRefresh {
 public:
  static constexpr int kSlackPx = 2;          // repaints whose edges stay this close are in place
  static constexpr int kTrailPx = 1;          // what a withdrawn drawing may leave before a refresh
  static constexpr long kSettleMs = 50;       // after a change of place (three frames)
  static constexpr long kBurstMs = 300;       // after a burst's first repaint, while lively
  static constexpr long kSettledMs = 1000;    // the same, once settled
  static constexpr long kLivelyMs = 2000;     // lively this long after a change of place

  // A repaint at `t` (`whole`: of the whole view without a new size). The time by which the
  // store should be fresh.
  long repainted(const PaintRect& now, bool whole, long t);
  // The store started afresh: what follows is a new burst.
  void refreshed();

 private:
  std::optional<PaintRect> last_;   // the latest repaint since the fresh store
  std::optional<PaintRect> since_;  // all of them
  long burst_start_ = 0;
  std::optional<long> last_change_;
};

}  // namespace ulo::platform
