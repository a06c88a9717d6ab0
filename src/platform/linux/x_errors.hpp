#pragma once
// X errors of the program's private display connections: recorded for the connection instead of
// ending the process (Xlib's default). Errors of any other connection go on to the handler that
// was installed before (the toolkit's). Backend-internal.
#include <X11/Xlib.h>

namespace ulo::platform::x11 {

// Starts recording the errors of `d` (call right after XOpenDisplay).
void track_errors(Display* d);
// Stops recording (call before XCloseDisplay).
void untrack_errors(Display* d);
// Syncs `d` and gives the first error code recorded since the last call (0: none).
int take_error(Display* d);

}  // namespace ulo::platform::x11
