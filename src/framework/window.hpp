#pragma once
// A window with a web view, found by its label ("main", "pages", "notes"). Every operation may be
// called from any thread: it runs on the main thread (inline when already there) and waits for
// it there. Never call one while holding a lock that the main thread may take. Operations on a
// closed window fail with "window {label} is closed".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/webview.hpp"
#include "runtime/error.hpp"

namespace ulo::fw {

using platform::BoxShadow;
using platform::InputCircle;
using platform::InputRect;
using platform::InputShape;
using platform::Monitor;
using platform::ShadowLayer;

// How a window is made.
struct WindowSpec {
  std::string label;
  // "index.html" or "/x" (a page of the embedded store) or an absolute address.
  std::string url = "index.html";
  std::string title;
  int width = 800, height = 600;  // logical pixels
  std::optional<int> x, y;
  bool resizable = true;
  bool focusable = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool visible = true;
  bool drag_drop = true;
  // Composite the page on the graphics card (where there is one). Off: the page is painted in
  // software, only where it changed; cheaper for a small drawing on a large see-through window.
  bool accelerated = true;
  // The main frame's navigations: false refuses one. Unset: all allowed.
  std::function<bool(const std::string& url)> on_navigation;
  // A request for a new window (never opened here); the hook may e.g. open the browser.
  std::function<void(const std::string& url)> on_new_window;
};

class Application;
class WindowImpl;

struct Point {
  double x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};

class Window {
public:
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  bool is_closed() const;

  ulo::Result<void> show();
  ulo::Result<void> hide();
  ulo::Result<void> unminimize();
  ulo::Result<void> set_focus();  // raise and take the keyboard focus
  ulo::Result<void> set_always_on_top(bool on);
  ulo::Result<void> set_focusable(bool on);
  // Click-through everywhere (true), or input everywhere again (false).
  ulo::Result<void> set_ignore_cursor_events(bool on);
  ulo::Result<void> set_input_shape(const InputShape& shape);
  // Where the page's resting figure paints (see platform::WebWindow::set_figure).
  ulo::Result<void> set_figure(const std::optional<platform::PaintRect>& area);
  // The boxes' shadows painted under the page (see platform::WebWindow::set_box_shadows): true
  // when the window paints them.
  ulo::Result<bool> set_box_shadows(std::vector<platform::BoxShadow> boxes);
  ulo::Result<void> set_title(const std::string& title);
  // Physical pixels.
  ulo::Result<void> set_position(int x, int y);
  ulo::Result<void> set_size(int width, int height);
  ulo::Result<std::pair<int, int>> outer_position();
  // The window system's id of the window (0 when not realised), for probes on their own connection.
  ulo::Result<std::uint64_t> native_id();
  ulo::Result<Size> inner_size();
  ulo::Result<double> scale_factor();
  ulo::Result<std::optional<Monitor>> current_monitor();
  // The page's current top-level address.
  ulo::Result<std::string> url();
  ulo::Result<void> navigate(const std::string& url);
  // Runs a script in the page; no result.
  ulo::Result<void> eval(const std::string& script);
  ulo::Result<void> close();
  // Emits an event to every window (the same as Application::emit).
  void emit(std::string_view event, std::string payload_json);

  // Test aid: a file drop delivered through the same path as the toolkit's.
  void simulate_file_drop(std::vector<std::string> paths);

  WindowImpl& impl() { return *impl_; }

private:
  std::shared_ptr<WindowImpl> impl_;
};
using WindowPtr = std::shared_ptr<Window>;

// What a window reports to the application's window-event hook.
struct WindowEvent {
  enum class Kind { FileDrop, Destroyed, Focused, PageLoaded };
  Kind kind = Kind::PageLoaded;
  std::vector<std::string> paths;  // FileDrop
  bool focused = false;            // Focused
  std::string url;                 // PageLoaded
};

}  // namespace ulo::fw
