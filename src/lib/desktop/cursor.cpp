// Placement of the round window and the cursor loop.
#include "lib/desktop/cursor.hpp"

#include <cmath>
#include <memory>

#include "lib/base/page_events.hpp"
#include "lib/desktop/desktop.hpp"
#include "platform/pointer.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace ulo_lib {

namespace {
constexpr std::string_view kLog = "ulo_lib";
std::atomic<std::uint64_t> g_placements{0};
}  // namespace

void place_sphere(AppHandle& app, const Sphere& s) { app.state().sphere.set(s); }
void place_confirm_box(AppHandle& app, const ConfirmBox& b) { app.state().confirm_box.set(b); }
void place_hit_areas(AppHandle& app, std::vector<hit::Area> areas) { app.state().hit_areas.set(std::move(areas)); }

std::optional<ulo::platform::PaintRect> figure_area(const Sphere& s, double disc_radius) {
  if (!(s.radius > 0) || !std::isfinite(s.radius) || !std::isfinite(s.x) || !std::isfinite(s.y)) return std::nullopt;
  const double r = s.radius / 1.4;
  // At rest the disc swells by at most 11.5 % (the breath and the needs pulse); the open balls
  // widen the circle by some 65 px.
  if (!(disc_radius > 0) || r > disc_radius * 1.15 + 1) return std::nullopt;
  // The disc's radius, its breath (3.5 %), the drift (1.5 px), the cleared margin (2 px) and
  // the rounding of both: well inside the listening bars, which start 12.8 px out.
  const double half = r * 1.035 + 6;
  if (half > 1e5 || std::abs(s.y) > 1e6) return std::nullopt;
  const int y0 = static_cast<int>(std::floor(s.y - half)), y1 = static_cast<int>(std::ceil(s.y + half));
  constexpr int kWide = 1 << 20;  // wider than any window: the caption may sit on either side
  return ulo::platform::PaintRect{-kWide, y0, 2 * kWide, y1 - y0};
}

void tell_figure(const App& app, const Sphere& s) {
  auto* d = desktop_of(app);
  if (!d) return;
  auto w = d->window("main");
  if (!w) return;
  auto& st = app->state();
  const double disc = st.compact.get() ? 15.0 : st.ulo_size.get() / 2.0;
  (void)w->set_figure(figure_area(s, disc));
}

bool in_circle(double px, double py, const Sphere& s) {
  if (!(s.radius > 0)) return false;
  // hypot: squaring huge coordinates would overflow to infinity (and a point far out of reach
  // would never be outside).
  return std::hypot(px - s.x, py - s.y) < s.radius;
}

bool in_box(double px, double py, const ConfirmBox& b) {
  return b.width > 0 && b.x <= px && px < b.x + b.width && b.y <= py && py < b.y + b.height;
}

bool in_area(double px, double py, const hit::Area& a) {
  return a.w > 0 && a.h > 0 && a.x <= px && px < a.x + a.w && a.y <= py && py < a.y + a.h;
}

bool inside(double px, double py, const Sphere& s, const ConfirmBox& b, const std::vector<hit::Area>& areas) {
  if (in_circle(px, py, s) || in_box(px, py, b)) return true;
  for (const auto& a : areas)
    if (in_area(px, py, a)) return true;
  return false;
}

std::chrono::milliseconds cursor_period(double box_width) { return box_width > 0 ? kCursorFastPeriod : kCursorPeriod; }

std::pair<double, double> page_point(double cx, double cy, int wx, int wy, double scale) {
  return {(cx - wx) / scale, (cy - wy) / scale};
}

CursorStep cursor_step(bool ignoring, bool placed, bool inside) {
  // A placement made the window click-through while the loop had it take the cursor: the window
  // and the page's last verdict no longer agree, so this reading is told and asked afresh.
  if (placed && !ignoring) return {!inside, true};
  // The window agrees with the verdict while it lets the cursor through outside and takes it
  // inside; only a disagreement is acted on.
  if (inside != ignoring) return {ignoring, false};
  return {!inside, true};
}

double cursor_scale(const ulo::Result<double>& asked) { return asked && asked.value() > 0 ? asked.value() : 1.0; }

std::uint64_t placement_count() { return g_placements.load(); }

ulo::Result<void> place_main_window(const App& app) {
  auto* desk = desktop_of(app);
  auto win = desk ? desk->window("main") : nullptr;
  if (!win) return ulo::Error("no main window");
  // Click-through is switched on by every placement; the cursor loop learns of it by the count.
  g_placements.fetch_add(1);
  if (auto r = win->set_ignore_cursor_events(true); !r) return r.error();
  auto primary = desk->primary_monitor();
  if (!primary) return primary.error();
  auto current = win->current_monitor();
  if (!current) return current.error();
  auto chosen = primary.value() ? primary.value() : current.value();
  if (!chosen) return {};
  if (auto r = win->set_size(chosen->width, chosen->height); !r) return r.error();
  if (auto r = win->set_position(chosen->x, chosen->y); !r) return r.error();
  return {};
}

ulo::rt::Task<void> place_main_window_later(App app) {
  // A program that ends within the delay places nothing.
  auto wait = ulo::rt::until_stopped(ulo::rt::sleep_for(kSecondPlacementDelay), ulo::rt::stop_signal());
  if (!co_await wait) co_return;
  // The loop may have ended just before the stop comes: nothing to place then.
  if (auto r = place_main_window(app); !r && !r.error().find<ulo::fw::MainLoopEnded>())
    ulo::log::error(kLog, "placing window: {:?}", r.error());
}

void set_focusable(const App& app, bool on) {
  auto* desk = desktop_of(app);
  auto win = desk ? desk->window("main") : nullptr;
  if (!win) return;
  if (auto r = win->set_focusable(on); !r) ulo::log::warn(kLog, "set_focusable({}): {}", on, r.error());
  if (on) (void)win->set_focus();
}

ulo::rt::Task<void> track_cursor(App app) {
  // Ends when the runtime stops; its display connection (the probe) closes with it.
  const auto stop = ulo::rt::stop_signal();
  auto* desk = desktop_of(app);
  auto& st = app->state();
  std::unique_ptr<ulo::platform::PointerProbe> probe;
  bool ignoring = true;
  bool placed = false;  // a placement not yet taken into a verdict
  std::uint64_t seen_placements = placement_count();
  ulo::fw::WindowPtr known;  // the window whose id and scale are cached
  std::uint64_t xid = 0;
  double scale = 1.0;
  for (;;) {
    auto period = cursor_period(st.confirm_box.get().width);
    auto nap = ulo::rt::until_stopped(ulo::rt::sleep_for(period), stop);
    if (!co_await nap) break;
    auto win = desk ? desk->window("main") : nullptr;
    if (!win) continue;
    if (!probe) probe = ulo::platform::PointerProbe::open();
    // A placement has switched click-through on: the next reading starts again from that.
    if (auto n = placement_count(); n != seen_placements) {
      seen_placements = n;
      placed = true;
      known = nullptr;
    }
    // The window's id and scale are asked of the main thread once per window (and placement),
    // never per pass.
    if (win != known) {
      auto id = win->native_id();
      xid = id ? id.value() : 0;
      scale = cursor_scale(win->scale_factor());
      if (xid != 0) known = win;
    }
    auto got = probe ? probe->sample(xid)
                     : ulo::platform::PointerProbe::Sample{ulo::Error("no display"), ulo::Error("no display")};
    auto& at = got.cursor;
    auto& origin = got.origin;
    if (!at || !origin) {
      if (!at) ulo::log::warn(kLog, "cursor position: {}", at.error());
      if (!origin) ulo::log::warn(kLog, "window position: {}", origin.error());
      known = nullptr;
      auto pause = ulo::rt::until_stopped(ulo::rt::sleep_for(kCursorQueryPause), stop);
      if (!co_await pause) break;
      continue;
    }
    auto [px, py] = page_point(at.value().first, at.value().second, origin.value().first, origin.value().second, scale);
    auto sphere = st.sphere.get();
    auto box = st.confirm_box.get();
    bool in = in_circle(px, py, sphere) || in_box(px, py, box);
    if (!in)
      in = st.hit_areas.with([&](const std::vector<hit::Area>& areas) {
        for (const auto& a : areas)
          if (in_area(px, py, a)) return true;
        return false;
      });
    const auto step = cursor_step(ignoring, placed, in);
    ignoring = step.ignoring;
    placed = false;
    if (!step.changed) continue;
    ulo::log::info(kLog,
                   "cursor over the ulo or the box: {} (cursor {},{} sphere {},{} r {} box {},{} "
                   "{}x{})",
                   in, px, py, sphere.x, sphere.y, sphere.radius, box.x, box.y, box.width, box.height);
    app->emit(event::cursor, payload::inside(in));
    if (auto r = win->set_ignore_cursor_events(ignoring); !r)
      ulo::log::warn(kLog, "set_ignore_cursor_events: {}", r.error());
  }
  probe.reset();
}

}  // namespace ulo_lib
