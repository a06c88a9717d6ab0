#pragma once
// The desktop session: the toolkit's main loop on the main thread, work handed to it from other
// threads, the monitors and the pointer. No toolkit type appears here.
//
//   platform::init_desktop();                   // main thread, once, before anything else below
//   platform::post_to_main([] { ... });         // any thread; runs on the main loop, in order
//   platform::run_desktop_loop();               // main thread; returns after quit_desktop_loop()
#include <functional>
#include <optional>
#include <string>

#include "runtime/error.hpp"

namespace ulo::platform {

// Connects to the display and prepares the toolkit. Fails when there is no display.
ulo::Result<void> init_desktop();
bool desktop_ready();

// Runs the main loop on the calling (main) thread until `quit_desktop_loop`. From its return on
// (until it runs again), a call that waits for the main thread fails at once.
void run_desktop_loop();
// Runs one pass of the main loop (tests drive the loop this way). Main thread.
void iterate_desktop_loop(bool may_block);
// Asks the main loop to end; any thread.
void quit_desktop_loop();

// From now on SIGINT and SIGTERM no longer end the process at once: each runs `fn` with the
// signal's number on the main loop, as a main-loop callback (never inside the signal handler).
// Call it on the main thread before the loop runs; a later call replaces `fn`.
void on_stop_signals(std::function<void(int signal)> fn);

// Queues `fn` to run on the main loop; any thread; callbacks run in the order they were posted.
void post_to_main(std::function<void()> fn);
// Runs `fn` on the main loop and waits until it has run; inline on the main thread. False, with
// `fn` not run, once `run_desktop_loop` has returned: at once for a call made after that, and at
// that moment for a call still queued (nothing would ever run it). An exception of `fn` is
// rethrown here.
bool run_on_main_and_wait(const std::function<void()>& fn);
// True on the thread that called `init_desktop`.
bool on_main_thread();

// A monitor, in physical pixels.
struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

// A rectangle on the screen.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};
// `r` moved, and made smaller only where it is larger than `area`, so that it lies within `area`
// (a monitor's work area: what panels and docks leave). An empty area leaves `r` as it is.
ScreenRect fit_into(const ScreenRect& r, const ScreenRect& area);
// The primary monitor; none when the system reports none. Main thread.
std::optional<Monitor> primary_monitor();
// The pointer's position on the screen in physical pixels. Main thread.
ulo::Result<std::pair<double, double>> cursor_position();

}  // namespace ulo::platform
