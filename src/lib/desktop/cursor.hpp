#pragma once
// The round window over the primary monitor, click-through except over the ulo, the confirmation
// box and the page's message boxes; the cursor loop that switches it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "platform/graphics.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

inline constexpr std::chrono::milliseconds kCursorFastPeriod{8};  // while the box is shown
inline constexpr std::chrono::milliseconds kCursorPeriod{40};
inline constexpr std::chrono::seconds kCursorQueryPause{2};
inline constexpr std::chrono::milliseconds kSecondPlacementDelay{400};

// Where the page says its shapes are (window coordinates), which the cursor loop reads: this file
// owns the three cells (`sphere`, `confirm_box`, `hit_areas`) and these are their only writers.
void place_sphere(AppHandle& app, const Sphere& s);
void place_confirm_box(AppHandle& app, const ConfirmBox& b);
void place_hit_areas(AppHandle& app, std::vector<hit::Area> areas);

// The pure hit tests, in the window's CSS pixels. A comparison with NaN is false.
bool in_circle(double px, double py, const Sphere& s);   // r > 0, distance < r
bool in_box(double px, double py, const ConfirmBox& b);  // w > 0, left/top edges inside
bool in_area(double px, double py, const hit::Area& a);  // w > 0 and h > 0
bool inside(double px, double py, const Sphere& s, const ConfirmBox& b, const std::vector<hit::Area>& areas);
// Where the resting ulo paints: the rows of its disc, from the circle the page reports (its radius
// is 1.4 times the hit radius, which is the disc's radius while the mode balls are closed), with
// room for the breath, the drift and the cleared margin, across the whole window, so that the
// caption beside the disc is in it. None for a circle without a radius, or one larger than a disc
// of `disc_radius` at rest gives (the mode balls are open: they are drawn around it and fade).
// The round window refreshes what it paints inside only where it has shrunk.
std::optional<ulo::platform::PaintRect> figure_area(const Sphere& s, double disc_radius);
// Tells the round window where the resting ulo paints (figure_area, for the disc's size now).
void tell_figure(const App& app, const Sphere& s);
// The loop's period for a box of that width.
std::chrono::milliseconds cursor_period(double box_width);
// The page point of a screen point: (cursor - window) / scale.
std::pair<double, double> page_point(double cx, double cy, int wx, int wy, double scale);

// The cursor loop's bookkeeping for one pass. `ignoring` is what the loop last asked of the
// window (true: click-through; true at start, as a placement leaves it); `placed`: a placement
// has switched click-through on since the last verdict; `inside`: this pass's hit test. When
// `changed`, the loop logs the verdict, emits "ulo:cursor" {"inside": inside} and asks the window
// to ignore cursor events as `ignoring` now says; otherwise it does nothing for this pass. A
// placement while the window took the cursor always counts as a change.
struct CursorStep {
  bool ignoring = true;
  bool changed = false;
  friend bool operator==(const CursorStep&, const CursorStep&) = default;
};
CursorStep cursor_step(bool ignoring, bool placed, bool inside);
// The scale the loop divides by: the window's factor when the query gave one above 0, else 1.0.
double cursor_scale(const ulo::Result<double>& asked);

// Counts placements; the cursor loop takes click-through afresh when it changes.
std::uint64_t placement_count();

// Covers the primary monitor (the window's own when none is primary), click-through on.
ulo::Result<void> place_main_window(const App& app);
// 400 ms later, once more; a failure is logged.
ulo::rt::Task<void> place_main_window_later(App app);
void set_focusable(const App& app, bool on);
// Polls the cursor on its own display connection until the runtime stops (the connection then
// closes).
ulo::rt::Task<void> track_cursor(App app);

}  // namespace ulo_lib
