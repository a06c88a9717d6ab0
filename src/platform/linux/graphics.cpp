// The machine's GL renderer, asked in a child process through EGL, and the round window's paint
// path chosen from it.
#include "platform/graphics.hpp"

#include <EGL/egl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/linux/child_descriptors.hpp"
#include "runtime/folders.hpp"

namespace ulo::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// In the child: the renderer of a GLES context made on the default EGL display, or "".
std::string renderer_here() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return {};
  auto get_proc = reinterpret_cast<decltype(&eglGetProcAddress)>(dlsym(egl, "eglGetProcAddress"));
  if (!get_proc) return {};
  auto get_display = reinterpret_cast<decltype(&eglGetDisplay)>(get_proc("eglGetDisplay"));
  auto initialize = reinterpret_cast<decltype(&eglInitialize)>(get_proc("eglInitialize"));
  auto bind_api = reinterpret_cast<decltype(&eglBindAPI)>(get_proc("eglBindAPI"));
  auto choose_config = reinterpret_cast<decltype(&eglChooseConfig)>(get_proc("eglChooseConfig"));
  auto create_context = reinterpret_cast<decltype(&eglCreateContext)>(get_proc("eglCreateContext"));
  auto make_current = reinterpret_cast<decltype(&eglMakeCurrent)>(get_proc("eglMakeCurrent"));
  using GetString = const unsigned char* (*)(unsigned);
  auto get_string = reinterpret_cast<GetString>(get_proc("glGetString"));
  if (!get_display || !initialize || !bind_api || !choose_config || !create_context || !make_current || !get_string)
    return {};
  EGLDisplay d = get_display(EGL_DEFAULT_DISPLAY);
  EGLint major = 0, minor = 0;
  if (d == EGL_NO_DISPLAY || !initialize(d, &major, &minor) || !bind_api(EGL_OPENGL_ES_API)) return {};
  const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint found = 0;
  if (!choose_config(d, want, &config, 1, &found) || found < 1) return {};
  const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext ctx = create_context(d, config, EGL_NO_CONTEXT, version);
  if (ctx == EGL_NO_CONTEXT || !make_current(d, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) return {};
  constexpr unsigned kRenderer = 0x1F01;  // GL_RENDERER
  const unsigned char* name = get_string(kRenderer);
  return name ? std::string(reinterpret_cast<const char*>(name)) : std::string();
}

std::mutex g_m;
std::optional<PaintPath> g_choice;

// glvnd's list of EGL vendor files: pointed at one that does not exist, the process finds no EGL.
constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
bool g_vendors_hidden = false;
std::optional<std::string> g_vendors_before;

}  // namespace

bool is_hardware_renderer(std::string_view renderer) {
  const std::string r = lower(renderer);
  if (r.find_first_not_of(" \t") == std::string::npos) return false;
  static constexpr std::array<std::string_view, 7> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "software", "swiftshader", "lavapipe", "basic render"};
  for (auto s : kSoftware)
    if (r.find(s) != std::string::npos) return false;
  return true;
}

PaintPath choose_paint_path(const std::optional<std::string>& renderer) {
  if (!renderer) return {false, "painted in software: no GL on this machine"};
  if (!is_hardware_renderer(*renderer))
    return {false, "painted in software: the GL renderer \"" + *renderer +
                       "\" is a software rasteriser, whose compositing would cost more than painting what changed"};
  return {true, "composited on the graphics card \"" + *renderer + "\""};
}

bool names_graphics_device(std::string_view dev_entry) {
  return dev_entry == "dri" || dev_entry.starts_with("nvidia");
}

bool graphics_device_present() {
  DIR* d = opendir("/dev");
  // A /dev that cannot be read tells nothing: the probe is waited for, as with a device.
  if (!d) return true;
  bool found = false;
  while (const dirent* e = readdir(d))
    if (names_graphics_device(e->d_name)) {
      found = true;
      break;
    }
  closedir(d);
  return found;
}

PaintPath paint_path_without_device(const std::optional<std::string>& renderer) {
  if (!renderer || !is_hardware_renderer(*renderer)) return choose_paint_path(renderer);
  return {false, "painted in software: no graphics device for the GL renderer \"" + *renderer + "\""};
}

namespace {

// A probe's child at work: its pid, the read end of the pipe its answer comes on, and when it is
// given up.
struct ProbeRun {
  pid_t pid = -1;
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
};

// `beside`: nothing waits for the answer, so the child takes only what the start leaves idle.
std::optional<ProbeRun> start_probe(int timeout_ms, bool beside = false) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    child_fds::close_from(3, fds[1]);  // the answer's pipe and the standard streams only
    if (beside) (void)setpriority(PRIO_PROCESS, 0, 19);
    // Mesa's software rasteriser starts a thread per core for a new context, which took most of
    // the probe's time; without them it names itself the same, and other drivers ignore this.
    setenv("LP_NUM_THREADS", "0", 1);
    const std::string r = renderer_here();
    size_t off = 0;
    while (off < r.size()) {
      const ssize_t n = write(fds[1], r.data() + off, r.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(r.empty() ? 1 : 0);
  }
  close(fds[1]);
  return ProbeRun{pid, fds[0], deadline};
}

// Reads the child's answer until it ends or its deadline passes (then it is killed), and reaps it.
std::optional<std::string> finish_probe(const ProbeRun& run) {
  std::string got;
  bool done = false, late = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{run.fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      late = ready == 0;
      break;
    }
    char buf[256];
    const ssize_t n = read(run.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) done = true;
    else if (got.size() < 1024) got.append(buf, static_cast<size_t>(n));
  }
  close(run.fd);
  if (late) kill(run.pid, SIGKILL);
  int status = 0;
  while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) return std::nullopt;
  return got;
}

constexpr int kProbeTimeoutMs = 5000;
// A probe at the lowest priority on a busy machine gets its turns late.
constexpr int kBesideTimeoutMs = 30000;
// The probe `start_graphics_probe` set going, until `choose_graphics` takes its answer.
std::optional<ProbeRun> g_probe;
// Whether the machine has a graphics device, once /dev was read (when the probe was set going).
std::optional<bool> g_device;
// The probe left running when the choice did not need its answer, until it answers: what it has
// said so far, the reason's reader, and the main loop's sources that wait for its end.
std::optional<ProbeRun> g_beside;
std::string g_beside_said;
std::function<void(const std::string&)> g_reason_fn;
guint g_beside_watch = 0;
guint g_beside_timer = 0;
// The reason once known.
std::optional<std::string> g_reason;

void start_probe_locked() {
  if (!g_device) g_device = graphics_device_present();
  g_probe = start_probe(*g_device ? kProbeTimeoutMs : kBesideTimeoutMs, !*g_device);
}

// The answer of the probe left running has come (or its pipe failed): the child reaped, the reason
// given to its reader. Called on the main loop with g_m not held.
void beside_probe_ended() {
  std::optional<ProbeRun> run;
  std::string said;
  {
    std::lock_guard l(g_m);
    run = std::exchange(g_beside, std::nullopt);
    said = std::exchange(g_beside_said, {});
    if (g_beside_timer) g_source_remove(std::exchange(g_beside_timer, 0u));
    g_beside_watch = 0;
  }
  if (!run) return;
  close(run->fd);
  int status = 0;
  while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<std::string> renderer;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !said.empty()) renderer = said;
  std::function<void(const std::string&)> fn;
  std::string reason = paint_path_without_device(renderer).reason;
  {
    std::lock_guard l(g_m);
    g_reason = reason;
    fn = std::exchange(g_reason_fn, nullptr);
  }
  if (fn) fn(reason);
}

gboolean on_beside_readable(gint fd, GIOCondition, gpointer) {
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n > 0) {
    std::lock_guard l(g_m);
    if (g_beside_said.size() < 1024) g_beside_said.append(buf, static_cast<size_t>(n));
    return G_SOURCE_CONTINUE;
  }
  beside_probe_ended();
  return G_SOURCE_REMOVE;
}

// Past its deadline the child is killed; its pipe's end then follows.
gboolean on_beside_late(gpointer) {
  std::lock_guard l(g_m);
  g_beside_timer = 0;
  if (g_beside) kill(g_beside->pid, SIGKILL);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> probe_gl_renderer(int timeout_ms) {
  const auto run = start_probe(timeout_ms);
  return run ? finish_probe(*run) : std::nullopt;
}

void start_graphics_probe() {
  std::lock_guard l(g_m);
  if (!g_choice && !g_probe) start_probe_locked();
}

const PaintPath& choose_graphics() {
  std::lock_guard l(g_m);
  if (!g_choice) {
    if (!g_probe) start_probe_locked();
    if (!*g_device) {
      // Software whatever the probe names: it answers beside the start (on_graphics_reason).
      g_choice = PaintPath{false, "painted in software: no graphics device on this machine"};
      g_beside = std::exchange(g_probe, std::nullopt);
      if (!g_beside) g_reason = paint_path_without_device(std::nullopt).reason;
    } else {
      // The probe set going at start answers now (or has already); without one, it is asked now.
      std::optional<std::string> renderer;
      if (g_probe) {
        renderer = finish_probe(*g_probe);
        g_probe.reset();
      } else {
        renderer = probe_gl_renderer(kProbeTimeoutMs);
      }
      g_choice = choose_paint_path(renderer);
      g_reason = g_choice->reason;
    }
    // GTK would otherwise make a GL context at start, and with it the software rasteriser's
    // threads; WebKit then paints every window in software too.
    if (!g_choice->accelerated) {
      setenv("GDK_GL", "disable", 0);
      if (const char* was = std::getenv(kEglVendors)) g_vendors_before = was;
      setenv(kEglVendors, "/dev/null/no-vendor.json", 1);
      g_vendors_hidden = true;
    }
  }
  return *g_choice;
}

void choose_shader_cache() {
  if (std::getenv("MESA_SHADER_CACHE_DIR") || std::getenv("MESA_GLSL_CACHE_DIR")) return;
  const auto cache = folders::cache_dir_path();
  if (!cache) return;
  // Mesa makes only the last folder of the path it is given (and its own "mesa_shader_cache" in it).
  std::error_code ec;
  std::filesystem::create_directories(*cache, ec);
  setenv("MESA_SHADER_CACHE_DIR", cache->c_str(), 0);
}

void release_egl_vendors() {
  std::lock_guard l(g_m);
  if (!g_vendors_hidden) return;
  g_vendors_hidden = false;
  if (g_vendors_before) setenv(kEglVendors, g_vendors_before->c_str(), 1);
  else unsetenv(kEglVendors);
}

PaintPath graphics_choice() {
  std::lock_guard l(g_m);
  if (g_choice) return {g_choice->accelerated, g_reason.value_or(g_choice->reason)};
  return {false, "painted in software: the machine's GL was not asked"};
}

void on_graphics_reason(std::function<void(const std::string& reason)> fn) {
  std::unique_lock l(g_m);
  if (!g_beside) {
    const std::string reason = g_choice ? g_reason.value_or(g_choice->reason) : "painted in software: the machine's GL was not asked";
    l.unlock();
    if (fn) fn(reason);
    return;
  }
  g_reason_fn = std::move(fn);
  if (g_beside_watch) return;
  g_beside_watch = g_unix_fd_add(g_beside->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_beside_readable,
                                 nullptr);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(g_beside->deadline - std::chrono::steady_clock::now()).count();
  g_beside_timer = g_timeout_add(static_cast<guint>(std::max<long long>(left, 0)), on_beside_late, nullptr);
}

bool repaint_in_place(const PaintRect& before, const PaintRect& now, int slack) {
  auto near = [slack](int a, int b) { return std::abs(a - b) <= slack; };
  return near(before.x, now.x) && near(before.y, now.y) && near(before.x + before.width, now.x + now.width) &&
         near(before.y + before.height, now.y + now.height);
}

bool repaint_moved(const PaintRect& before, const PaintRect& now, int slack) {
  // Centres in half pixels, so that odd sizes stay whole.
  const int dx = (2 * now.x + now.width) - (2 * before.x + before.width);
  const int dy = (2 * now.y + now.height) - (2 * before.y + before.height);
  return std::abs(dx) > 2 * slack || std::abs(dy) > 2 * slack;
}

PaintRect united(const PaintRect& a, const PaintRect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool lies_within(const PaintRect& inner, const PaintRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

int stale_band(const PaintRect& reach, const PaintRect& now) {
  return std::max({now.x - reach.x, now.y - reach.y, (reach.x + reach.width) - (now.x + now.width),
                   (reach.y + reach.height) - (now.y + now.height), 0});
}

}  // namespace ulo::platform
