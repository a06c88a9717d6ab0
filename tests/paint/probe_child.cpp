// A small program for the paint path's probe tests: probes the GL renderer as the program does,
// first thing and before any thread, and says what it found and which GL libraries this process
// holds afterwards: "renderer<TAB>name" (when found), then "loaded<TAB>library" for each.
// With the argument "window" it sets the probe going and chooses the paint path from its answer as
// the program does instead ("path<TAB>accelerated" or "path<TAB>software") and opens a web window
// on it first, saying "window<TAB>loaded" once its page has loaded. With "reason" it sets the probe
// going and chooses as the program does, then runs the desktop's loop until the choice's reason
// is given: "path<TAB>...", "device<TAB>yes|no", "reason<TAB>text" and "children<TAB>none" when no
// child of this process is left unreaped.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/graphics.hpp"
#include "platform/webview.hpp"

namespace pf = ulo::platform;

namespace {

// A transparent window painted as the choice says (the round window's kind), until its page has
// loaded or 20 s have passed.
bool page_loads_in_a_window() {
  if (!pf::init_desktop().ok()) return false;
  bool loaded = false;
  pf::WebWindowOptions o;
  o.title = "probe";
  o.url = "data:text/html,<html><body style='background:transparent'><canvas></canvas></body></html>";
  o.width = 120;
  o.height = 120;
  o.transparent = true;
  o.decorations = false;
  o.accelerated = pf::graphics_choice().accelerated;
  o.focusable = false;
  pf::WebWindowCallbacks cb;
  cb.page_loaded = [&loaded](const std::string&) { loaded = true; };
  auto w = pf::create_web_window(o, std::move(cb));
  if (!w.ok()) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!loaded && std::chrono::steady_clock::now() < end) {
    pf::iterate_desktop_loop(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (*w)->close();
  return loaded;
}

// The choice's reason as the program logs it, however long the probe beside the start takes.
void says_the_reason() {
  pf::start_graphics_probe();
  std::printf("path\t%s\n", pf::choose_graphics().accelerated ? "accelerated" : "software");
  std::printf("device\t%s\n", pf::graphics_device_present() ? "yes" : "no");
  if (!pf::init_desktop().ok()) return;
  std::optional<std::string> reason;
  pf::on_graphics_reason([&reason](const std::string& r) { reason = r; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!reason && std::chrono::steady_clock::now() < end) {
    pf::iterate_desktop_loop(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (reason) std::printf("reason\t%s\n", reason->c_str());
  int status = 0;
  if (waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) std::printf("children\tnone\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool window = argc > 1 && std::string(argv[1]) == "window";
  if (argc > 1 && std::string(argv[1]) == "reason") {
    says_the_reason();
    return 0;
  }
  if (window) {
    // As the program does: the probe set going first, its answer taken before the desktop.
    pf::start_graphics_probe();
    std::printf("path\t%s\n", pf::choose_graphics().accelerated ? "accelerated" : "software");
    if (page_loads_in_a_window()) std::printf("window\tloaded\n");
  } else if (auto renderer = pf::probe_gl_renderer()) {
    std::printf("renderer\t%s\n", renderer->c_str());
  }
  std::ifstream f("/proc/self/maps");
  std::stringstream maps;
  maps << f.rdbuf();
  for (const char* lib : {"libEGL_mesa", "libGLX_mesa", "_dri.so", "libLLVM"})
    if (maps.str().find(lib) != std::string::npos) std::printf("loaded\t%s\n", lib);
  return 0;
}
