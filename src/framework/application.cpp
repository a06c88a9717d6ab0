// The application: managed state, making windows, the services (browser, shortcuts, monitors,
// pointer), start-up, exit and restart. Windows, trays, page messages and events have files of
// their own beside this one.
#include "framework/application.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "framework/application_impl.hpp"
#include "framework/bridge.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/shortcuts.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace ulo::fw {

namespace {
// Carries the application from wiring through start-up, the desktop loop and the end of the
// process. `run` calls `start`, which prepares the desktop, page scheme and shortcuts, builds the
// configured windows hidden, runs the setup step and then shows them; the loop then holds the
// thread until `exit` or `restart` records its outcome in an atomic and asks the loop to quit.
// Windows live in a registry by label under `win_m`, while their native objects are made and
// released on the main thread. Native callbacks reach back through weak pointers, so they do
// nothing for a window that is gone.
constexpr const char* kLog = "ulo_lib";
}  // namespace

Application::Application(Context context) : context_(std::move(context)), impl_(std::make_unique<Impl>()) {}
Application::~Application() = default;

std::shared_ptr<Application> Application::create(Context context) {
  // The constructor is private, so `make_shared` cannot reach it. Shared ownership is required:
  // `build_window` calls `shared_from_this`, and `start` hands weak pointers to its callbacks.
  return std::shared_ptr<Application>(new Application(std::move(context)));
}

std::vector<std::string> Application::managed_order() const {
  std::lock_guard l(state_m_);
  return state_order_;
}

// The setters from here on store without a lock, so they belong before `run`, while nothing else
// reads these fields.
void Application::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void Application::set_setup(std::function<ulo::Result<void>(Application&)> setup) { impl_->setup = std::move(setup); }
void Application::on_window_event(std::function<void(Window&, const WindowEvent&)> hook) {
  impl_->window_hook = std::move(hook);
}
void Application::set_shortcut_handler(std::function<void(const KeyChord&, KeyState)> handler) {
  impl_->shortcut_handler = std::move(handler);
}
void Application::set_restart_argv(std::vector<std::string> argv) { impl_->argv = std::move(argv); }
void Application::set_restart_program(std::string path) { impl_->restart_program = std::move(path); }
void Application::on_ending(std::function<void()> hook) { impl_->ending = std::move(hook); }

WindowPtr Application::window(const std::string& label) {
  std::lock_guard l(impl_->win_m);
  auto it = impl_->windows.find(label);
  // A destroyed window stays registered until `forget_window` runs, so the closed flag is tested
  // as well as the label.
  if (it == impl_->windows.end() || it->second->closed.load()) return nullptr;
  return it->second->outer;
}

std::vector<WindowPtr> Application::windows() {
  std::lock_guard l(impl_->win_m);
  std::vector<WindowPtr> out;
  for (auto& [k, w] : impl_->windows)
    if (!w->closed.load() && w->outer) out.push_back(w->outer);
  return out;
}

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url.empty() || url[0] != '/' ? "/" + url : url;
  return std::string(kLocalOrigin) + path;
}

platform::WebWindowOptions web_window_options(const WindowSpec& spec, std::string init_script) {
  platform::WebWindowOptions o;
  o.title = spec.title;
  o.url = page_address(spec.url);
  o.width = spec.width;
  o.height = spec.height;
  o.x = spec.x;
  o.y = spec.y;
  o.resizable = spec.resizable;
  o.focusable = spec.focusable;
  o.focus = spec.focus;
  o.transparent = spec.transparent;
  o.decorations = spec.decorations;
  o.always_on_top = spec.always_on_top;
  o.skip_taskbar = spec.skip_taskbar;
  o.visible = spec.visible;
  o.drag_drop = spec.drag_drop;
  o.accelerated = spec.accelerated;
  o.init_script = std::move(init_script);
  return o;
}

void Application::Impl::tell_window_hook(WindowImpl& win, const WindowEvent& e) {
  // Called with no lock held, so the hook may itself call `window` or `build_window`, which take
  // `win_m`.
  if (window_hook && win.outer) window_hook(*win.outer, e);
}

void Application::Impl::forget_window(const std::shared_ptr<WindowImpl>& win) {
  std::lock_guard l(win_m);
  auto it = windows.find(win->label);
  // Compares the pointer and not just the label: the Destroyed hook may already have built a new
  // window under the same label, and that entry has to stay.
  if (it != windows.end() && it->second == win) windows.erase(it);
}

platform::WebWindowCallbacks Application::Impl::window_callbacks(const WindowSpec& spec,
                                                                 const std::shared_ptr<WindowImpl>& w) {
  // `WindowImpl` owns the native window that receives these callbacks; strong captures would make
  // a cycle that keeps both alive.
  std::weak_ptr<WindowImpl> weak = w;
  std::weak_ptr<Application> wapp = w->app;
  platform::WebWindowCallbacks cb;
  cb.decide_navigation = spec.on_navigation;
  cb.new_window_requested = [hook = spec.on_new_window, label = spec.label](const std::string& url) {
    ulo::log::info(kLog, "new window refused in {}: {}", label, url);
    if (hook) hook(url);
  };
  cb.message = [weak, wapp](std::string body, std::string page_url, platform::MessageReplyPtr reply) {
    auto win = weak.lock();
    auto app = wapp.lock();
    if (!win || !app) return;
    app->handle_message(*win, std::move(body), std::move(page_url), std::move(reply));
  };
  cb.page_committed = [weak](const std::string&) {
    // A new page starts with no handlers and its script numbers them from 1 again, so ids left
    // from the previous page would be mistaken for the new page's.
    if (auto win = weak.lock()) win->listeners.clear();
  };
  cb.page_loaded = [weak, wapp](const std::string& url) {
    auto win = weak.lock();
    if (!win) return;
    ulo::log::info(kLog, "page loaded in {}: {}", win->label, url);
    if (auto app = wapp.lock()) app->impl_->tell_window_hook(*win, {.kind = WindowEvent::Kind::PageLoaded, .url = url});
  };
  cb.file_drop = [weak, wapp](std::vector<std::string> paths, int, int) {
    auto win = weak.lock();
    auto app = wapp.lock();
    if (!win || !app || !win->outer) return;
    ulo::log::info(kLog, "{} file(s) dropped on {}", paths.size(), win->label);
    // An exception from the hook is logged and stops here instead of passing into the native code
    // that raised the drop.
    try {
      app->impl_->tell_window_hook(*win, {.kind = WindowEvent::Kind::FileDrop, .paths = std::move(paths)});
    } catch (...) {
      ulo::log::error(kLog, "the window-event hook failed");
    }
  };
  cb.focus_changed = [weak, wapp](bool f) {
    auto win = weak.lock();
    auto app = wapp.lock();
    if (win && app) app->impl_->tell_window_hook(*win, {.kind = WindowEvent::Kind::Focused, .focused = f});
  };
  cb.destroyed = [weak, wapp] {
    if (auto win = weak.lock()) window_destroyed(win, wapp.lock());
  };
  return cb;
}

void Application::Impl::window_destroyed(const std::shared_ptr<WindowImpl>& win,
                                         const std::shared_ptr<Application>& app) {
  // The order matters. With the flag set first, `window` and the `call` and `get` helpers already
  // treat the window as closed when the hook runs, yet `outer` still exists, which the hook needs.
  // The posted step holds `win` strongly, so the object lasts until its native part is released.
  win->closed.store(true);
  win->listeners.clear();
  if (app) app->impl_->tell_window_hook(*win, {.kind = WindowEvent::Kind::Destroyed});
  // The native object goes later: it is still inside its own signal.
  platform::post_to_main([win] {
    win->native.reset();
    win->outer.reset();
  });
  if (app) app->impl_->forget_window(win);
}

ulo::Result<WindowPtr> Application::build_window(WindowSpec spec) {
  ulo::Result<WindowPtr> out = ulo::Error("the window was not made");
  auto self = shared_from_this();
  // The lambda captures locals by reference, which holds because this call waits for it. Each path
  // through the lambda replaces the initial error in `out`.
  auto ran = run_on_main_and_wait([&] {
    {
      // The lock covers only the lookup and is released before the native window is made: a
      // callback during creation could run a hook that takes `win_m` again and deadlock.
      std::lock_guard l(impl_->win_m);
      auto it = impl_->windows.find(spec.label);
      if (it != impl_->windows.end() && !it->second->closed.load()) {
        out = ulo::Error(fmt::format("a window labelled {} exists already", spec.label));
        return;
      }
    }
    auto w = std::make_shared<WindowImpl>();
    w->label = spec.label;
    w->app = self;
    // Set before the native window exists, because window events are dropped while `outer` is
    // empty.
    w->outer = std::make_shared<Window>(w);
    auto native =
        platform::create_web_window(web_window_options(spec, bridge_script(w->nonce)), Impl::window_callbacks(spec, w));
    // On failure `w` has not been registered, so the label stays free for another attempt.
    if (!native) {
      out = native.error();
      return;
    }
    w->native = std::move(native.value());
    {
      std::lock_guard l(impl_->win_m);
      // Assignment, not insertion: a closed window may still hold this label, and its entry is
      // replaced.
      impl_->windows[spec.label] = w;
    }
    out = w->outer;
  });
  if (!ran) return ran.error();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Services

ulo::Result<void> Application::open_url(const std::string& url) { return platform::open_in_browser(url); }

ulo::Result<void> Application::register_shortcut(const KeyChord& key) {
  std::lock_guard l(impl_->sc_m);
  // The service is absent when `start` could not create it, and then the stored error says why; it
  // is also absent before `start` and after the loop has ended, which gives the general text.
  if (!impl_->shortcuts)
    return impl_->shortcut_error ? *impl_->shortcut_error : ulo::Error("the global-shortcut service is not running");
  return impl_->shortcuts->register_key(key);
}
ulo::Result<void> Application::unregister_shortcut(const KeyChord& key) {
  std::lock_guard l(impl_->sc_m);
  if (!impl_->shortcuts)
    return impl_->shortcut_error ? *impl_->shortcut_error : ulo::Error("the global-shortcut service is not running");
  return impl_->shortcuts->unregister_key(key);
}

ulo::Result<std::optional<Monitor>> Application::primary_monitor() {
  std::optional<Monitor> m;
  // An error means the query never ran on the main thread; success with an empty optional means it
  // ran and found no primary monitor.
  if (auto ran = run_on_main_and_wait([&] { m = platform::primary_monitor(); }); !ran) return ran.error();
  return m;
}

ulo::Result<Point> Application::cursor_position() {
  ulo::Result<Point> out = ulo::Error("no pointer");
  auto ran = run_on_main_and_wait([&] {
    auto p = platform::cursor_position();
    if (p) out = Point{p.value().first, p.value().second};
    else out = p.error();
  });
  if (!ran) return ran.error();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Running

int Application::run() {
  // A failed start returns before the loop, so the ending hook does not run on this path.
  if (auto r = start(); !r) {
    ulo::log::error(kLog, "start-up failed: {:?}", r.error());
    return 1;
  }
  platform::run_desktop_loop();
  {
    // Shortcuts are released before the ending hook, so no key handler runs beside it through this
    // service.
    std::lock_guard l(impl_->sc_m);
    impl_->shortcuts.reset();
  }
  if (impl_->ending) {
    // A throwing hook is reported but changes neither a pending restart nor the exit status.
    try {
      impl_->ending();
    } catch (...) {
      ulo::rt::work_failed(kLog, "the ending hook", std::current_exception());
    }
  }
  // Restart is tested first, so it wins over a status given to `exit`. `replace_process` comes
  // back only on failure, with the reason as its result.
  if (impl_->restart.load()) {
    ulo::log::info(kLog, "restarting");
    auto why = platform::replace_process(impl_->restart_program, impl_->argv);
    ulo::log::error(kLog, "restarting failed: {}", why);
    return 1;
  }
  return impl_->exit_status.load();
}

ulo::Result<void> Application::start() {
  if (auto r = platform::init_desktop(); !r) return r.error().context("starting the desktop");
  // `sodium_init` returns 1 when it has already been initialised, so only a negative result is a
  // failure. This comes before the windows, each of which takes a random nonce.
  if (sodium_init() < 0) return ulo::Error("no random source");
  std::weak_ptr<Application> weak = weak_from_this();
  // Registered before any window is built, since their pages load through this scheme. An unknown
  // path and an application already gone both give 404.
  platform::register_page_scheme(std::string(kPageScheme), [weak](const std::string& path) {
    platform::SchemeResponse r;
    auto app = weak.lock();
    auto a = app ? app->context_.assets.get(path) : std::nullopt;
    if (!a) {
      r.status = 404;
      return r;
    }
    r.mime = std::move(a->mime);
    r.body = std::move(a->body);
    return r;
  });
  {
    auto handler = [weak](const KeyChord& k, KeyState s) {
      auto app = weak.lock();
      // The handler is looked up at each key event rather than captured when the service is made.
      if (app && app->impl_->shortcut_handler) app->impl_->shortcut_handler(k, s);
    };
    auto sc = platform::create_shortcut_service(handler);
    std::lock_guard l(impl_->sc_m);
    if (sc) impl_->shortcuts = std::move(sc.value());
    else {
      ulo::log::warn(kLog, "global keys are not available: {}", sc.error());
      // Missing shortcuts do not stop start-up; the error is kept for `register_shortcut` and
      // `unregister_shortcut` to return.
      impl_->shortcut_error = sc.error();
    }
  }
  // The configured windows are shown once the setup step has set them up (the round window sized
  // and placed over its monitor): shown at once, each was mapped at its first size, drawn blank,
  // then laid out and drawn again at the size it keeps, all before its page had drawn.
  std::vector<WindowPtr> to_show;
  for (const auto& spec : context_.windows) {
    // Works on a copy so that `spec.visible` still tells below whether the window is to be shown.
    WindowSpec hidden = spec;
    hidden.visible = false;
    auto w = build_window(std::move(hidden));
    if (!w) return w.error().context(fmt::format("making the window {}", spec.label));
    if (spec.visible) to_show.push_back(std::move(w.value()));
  }
  if (impl_->setup) {
    // A failed setup ends start-up with the windows still hidden, unless setup showed them itself.
    if (auto r = impl_->setup(*this); !r) return r;
  }
  // The result is dropped on purpose: setup may have closed one of these windows, and that must
  // not fail start-up.
  for (const auto& w : to_show) (void)w->show();
  return {};
}

void Application::exit(int status) {
  // Stored before the quit request, so `run` finds the status once the loop returns.
  impl_->exit_status.store(status);
  platform::quit_desktop_loop();
}

void Application::restart() {
  impl_->restart.store(true);
  platform::quit_desktop_loop();
}

}  // namespace ulo::fw
