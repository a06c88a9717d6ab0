#pragma once
// How the round window is painted: by WebKit's accelerated compositing on a graphics card, or in
// software, only the parts that changed. Chosen once at start from the machine's GL renderer,
// which is asked in a child process: a GL driver, once loaded, stays (Mesa's software rasteriser
// brings LLVM, which can never be unloaded).
#include <functional>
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

// Whether an entry of /dev names a device a GL driver could render on: the DRM nodes' folder
// ("dri") or one of NVIDIA's own nodes ("nvidia0", "nvidiactl"). Without any, the machine's GL is
// a software rasteriser whatever the probe will name, so the paint path needs no probe to wait
// for.
bool names_graphics_device(std::string_view dev_entry);

// Whether this machine has such a device (/dev read once).
bool graphics_device_present();

// The path for the probe's answer on a machine with no graphics device: software, whatever it
// names (a renderer without a device to render on is a software one under another name).
PaintPath paint_path_without_device(const std::optional<std::string>& renderer);

// The machine's GL renderer as a child process finds it through EGL; none when the child finds no
// GL, fails or takes longer than `timeout_ms`. This process loads no GL library for it.
std::optional<std::string> probe_gl_renderer(int timeout_ms = 5000);

// At start, before any thread and before the probe (the first to load a GL driver): the GL
// driver's shader cache goes into the application's cache folder
// ($XDG_CACHE_HOME/app.tolvex.ulo/mesa_shader_cache) rather than a folder of its own in the
// user's cache, unless the environment names one already (MESA_SHADER_CACHE_DIR, or
// MESA_GLSL_CACHE_DIR, the older name that Mesa still reads). The web processes inherit it.
void choose_shader_cache();

// Sets the probe going in a child process (it forks: call it before any thread), so that its
// answer is there or near when `choose_graphics` needs it; the probe takes about as long as the
// rest of the start before the desktop. Without a graphics device its answer is not waited for:
// the child then runs at the lowest priority, beside the start rather than ahead of it. Does
// nothing once called or once the choice is made.
void start_graphics_probe();

// At start, before any thread and before the desktop: takes the probe's answer (waiting for it;
// the probe is asked now when none was started; without a graphics device the software path is
// chosen at once and the probe left to answer `graphics_reason`), chooses, and on the software path
// keeps GTK from making GL contexts of its own (it would start the software rasteriser's
// threads in this process for nothing) and hides the machine's EGL vendors from this process
// until `release_egl_vendors` (WebKit would open an EGL display as its first context is made,
// and with it the GL driver and LLVM, which never unload). Later calls give the first choice.
const PaintPath& choose_graphics();

// Gives the environment back its EGL vendors once this process has made its web context, before
// any web process starts (those need them). The environment is changed before any thread exists;
// this only puts a value back or takes one out. Does nothing when nothing was hidden.
void release_egl_vendors();

// The choice made at start; the software path when none was made (tests, tools).
PaintPath graphics_choice();

// Calls `fn` with why the choice was made, for the log: at once when the choice waited for the
// probe (or none was asked), else on the desktop's main loop once the probe that was left to run
// beside the start has answered (its child reaped then). Once; a later call replaces `fn`.
void on_graphics_reason(std::function<void(const std::string& reason)> fn);

// Where a view's partial repaint lies (bounds, logical pixels).
struct PaintRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Whether a repaint lies where the one before it did, every edge within `slack` pixels: the same
// animation going on (a breathing figure), not something that appeared, moved or went away.
bool repaint_in_place(const PaintRect& before, const PaintRect& now, int slack);

// Whether a repaint's centre lies more than `slack` pixels from the one before it (on either axis):
// something moved, rather than grew or shrank about its centre.
bool repaint_moved(const PaintRect& before, const PaintRect& now, int slack);

// The smallest rectangle holding both.
PaintRect united(const PaintRect& a, const PaintRect& b);

// Whether `inner` lies wholly within `outer`.
bool lies_within(const PaintRect& inner, const PaintRect& outer);

// The widest band (pixels) that `reach` covers beyond `now` on any one side: where repaints that
// reached `reach` and shrank to `now` may have left their old pixels.
int stale_band(const PaintRect& reach, const PaintRect& now);

}  // namespace ulo::platform
