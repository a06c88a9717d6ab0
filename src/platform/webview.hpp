#pragma once
// A top-level window holding one web view. Made and used on the main thread only (the
// framework hops there); the public types name no toolkit type.
//
// Pages talk to the native side through one message channel: each message is a text and is
// answered exactly once with a text (`MessageReply`). Pages of the embedded store are served by
// the scheme handler registered with `register_page_scheme`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/box_shadow.hpp"
#include "platform/desktop.hpp"
#include "platform/graphics.hpp"
#include "runtime/error.hpp"

namespace ulo::platform {

struct WebWindowOptions {
  std::string title;
  std::string url;                // absolute address to load first
  int width = 800, height = 600;  // logical pixels
  std::optional<int> x, y;
  bool resizable = true;
  bool focusable = true;     // accepts keyboard focus
  bool focus = true;         // takes the focus when shown (only when focusable)
  bool transparent = false;  // what the page does not draw is see-through
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool drag_drop = true;  // file drops reach the `file_drop` callback (and never navigate the view)
  // Composited on the graphics card. Off: painted in software, only the parts that changed.
  bool accelerated = true;
  // Script run at document start in the top frame of every page, before the page's own scripts.
  std::string init_script;
};

// How a new top-level window starts: what its options ask, given the work area of the monitor it
// is to appear on (none when unknown). A framed window is placed by the window manager, which may
// let its frame reach past the work area (openbox fits the page to it, not the title bar): it
// starts no larger than the area and is fitted into it once it is mapped with its frame.
struct ToplevelPlan {
  int width = 800, height = 600;  // the first size, logical pixels
  // Undecorated windows are laid out by code (placement), so they stay resizable for it.
  bool resizable = true;
  bool focus_on_map = true;  // only a focusable window takes the focus
  std::optional<std::pair<int, int>> move_to;
  bool fit_on_first_map = false;
};
ToplevelPlan plan_toplevel(const WebWindowOptions& o, const std::optional<ScreenRect>& work_area);

// What keeps a mapped window's frame within the work area: where the frame's top-left corner
// goes, and the page's new size where the frame is larger than the area (the frame around it
// stays). None when the frame lies within already.
struct FrameFit {
  int x = 0, y = 0;
  std::optional<std::pair<int, int>> page_size;
};
std::optional<FrameFit> fit_frame(const ScreenRect& frame, const ScreenRect& area, std::pair<int, int> page);

// The answer to one page message: send exactly once, from any thread. A reply dropped unsent
// answers with `fallback_text` given at creation.
class MessageReply {
public:
  virtual ~MessageReply() = default;
  virtual void send(std::string text) = 0;
};
using MessageReplyPtr = std::unique_ptr<MessageReply>;

struct WebWindowCallbacks {
  // A navigation of the main frame to `url`; false refuses it. Unset: every navigation allowed.
  std::function<bool(const std::string& url)> decide_navigation;
  // The page asked for a new window (window.open, target=_blank). It is never opened.
  std::function<void(const std::string& url)> new_window_requested;
  // One message from the page; `page_url` is the top-level address at arrival.
  std::function<void(std::string body, std::string page_url, MessageReplyPtr reply)> message;
  // Files dropped on the window (absolute paths); the view stays on its page.
  std::function<void(std::vector<std::string> paths, int x, int y)> file_drop;
  // A new page was committed in the main frame (its listeners are gone).
  std::function<void(const std::string& url)> page_committed;
  // The page finished loading.
  std::function<void(const std::string& url)> page_loaded;
  // The window was destroyed (closed by the user or by `close`).
  std::function<void()> destroyed;
  // The window's focus changed.
  std::function<void(bool focused)> focus_changed;
};

// The region of the window that takes pointer input; elsewhere clicks go to what lies below.
struct InputRect {
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels
};
struct InputCircle {
  double cx = 0, cy = 0, r = 0;  // logical pixels
};
struct InputShape {
  bool everything = true;            // the whole window takes input (normal)
  std::vector<InputRect> rects;      // when !everything: these rectangles and discs take input;
  std::vector<InputCircle> circles;  // none at all = click-through everywhere
};

class WebWindow {
public:
  virtual ~WebWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void present() = 0;  // raise and focus
  virtual void unminimize() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_focusable(bool on) = 0;
  virtual void focus() = 0;
  virtual void set_input_shape(const InputShape& shape) = 0;
  // Where the page's resting figure paints (logical pixels; none: no such figure now). Painted in
  // software, repaints that stay inside it are that figure's own animation in place.
  virtual void set_figure(const std::optional<PaintRect>& area) { (void)area; }
  // Paints these boxes' shadows under the page, which leaves its own out (all of them: a box not
  // in the list has none). True when the window does; false where the page's own shadows show
  // true (composited, or not see-through), and nothing is painted.
  virtual bool set_box_shadows(const std::vector<BoxShadow>& boxes) {
    (void)boxes;
    return false;
  }
  virtual void set_title(const std::string& title) = 0;
  // Physical pixels.
  virtual void set_position(int x, int y) = 0;
  virtual void set_size(int width, int height) = 0;
  virtual std::pair<int, int> outer_position() = 0;
  // The window system's id of the top-level window (X11: the XID); 0 when not realised.
  virtual std::uint64_t native_id() { return 0; }
  virtual std::pair<int, int> inner_size() = 0;
  virtual double scale_factor() = 0;
  // The monitor that holds most of the window; none when unknown.
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual bool visible() = 0;
  virtual bool focused() = 0;
  virtual std::string url() = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void eval(const std::string& script) = 0;
  virtual void close() = 0;
  // Test aid: delivers a drop as the toolkit would, through the same path.
  virtual void deliver_file_drop(std::vector<std::string> paths, int x, int y) = 0;
};

ulo::Result<std::unique_ptr<WebWindow>> create_web_window(const WebWindowOptions& options,
                                                          WebWindowCallbacks callbacks);

// Where the web views keep what they store, under the application's own folders: WebKit's cache
// ($XDG_CACHE_HOME/app.tolvex.ulo/web, its HSTS list too), its data (storage, media keys:
// $XDG_DATA_HOME/app.tolvex.ulo/web) and the media framework's registry (GStreamer's, in the
// cache folder). Empty texts when no home folder can be found.
struct WebFolders {
  std::string cache, data, media_registry;
};
WebFolders web_folders();
// At start, before any thread exists (it changes the environment, which the web processes
// inherit): GStreamer's registry goes to `web_folders().media_registry`, unless GST_REGISTRY
// names one already.
void choose_media_registry();

// What the page scheme serves for one path.
struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::string body;
};
// Serves `scheme`://localhost/... from `handler` (called on the main thread with the path, e.g.
// "/index.html"); the scheme is secure and CORS-enabled. Once, before the first window.
void register_page_scheme(const std::string& scheme, std::function<SchemeResponse(const std::string& path)> handler);

}  // namespace ulo::platform
