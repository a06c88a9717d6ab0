#pragma once
// The window that has the foreground, read on a display connection of the call's own (so a job
// on the blocking pool never goes through the main thread). No toolkit or X11 type here.
//
//   auto w = platform::foreground_window();   // none: no window has the foreground
//   w->program_path;                           // the executable's full path; empty when unknown
//   w->title;                                  // UTF-8, empty when the window has none
#include <optional>
#include <string>

namespace ulo::platform {

struct ForegroundWindow {
  std::string program_path;
  std::string title;
};

// The active top-level window (the window manager's active window; without a window manager the
// window with the input focus). None when there is no display or no such window.
std::optional<ForegroundWindow> foreground_window();

}  // namespace ulo::platform
