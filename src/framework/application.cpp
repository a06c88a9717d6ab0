// The application: managed state, windows, the bridge with its access check, the event queue,
// trays, shortcuts, exit and restart.
#include "framework/application.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <set>

#include <fmt/format.h>

#include "framework/bridge.hpp"
#include "platform/opener.hpp"
#include "platform/shortcuts.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace ulo::fw {

namespace {
constexpr const char* kLog = "ulo_lib";

std::string make_nonce() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Main thread

bool is_main_thread() { return platform::on_main_thread(); }

void run_on_main(std::function<void()> fn) {
  if (platform::on_main_thread()) fn();
  else platform::post_to_main(std::move(fn));
}

void run_on_main_and_wait(const std::function<void()>& fn) {
  if (platform::on_main_thread()) {
    fn();
    return;
  }
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr ex;
  };
  auto w = std::make_shared<Wait>();
  platform::post_to_main([w, &fn] {
    try {
      fn();
    } catch (...) {
      w->ex = std::current_exception();
    }
    std::lock_guard l(w->m);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->m);
  w->cv.wait(l, [&] { return w->done; });
  if (w->ex) std::rethrow_exception(w->ex);
}

// ---------------------------------------------------------------------------------------------
// Windows

class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
public:
  std::string label;
  std::string nonce = make_nonce();
  std::atomic<bool> closed{false};
  std::unique_ptr<platform::WebWindow> native;               // main thread only
  std::map<std::string, std::set<std::uint64_t>> listeners;  // main thread only
  std::weak_ptr<Application> app;
  std::shared_ptr<Window> outer;  // cleared when destroyed

  template <class F>
  ulo::Result<void> call(F&& f) {
    ulo::Result<void> out;
    run_on_main_and_wait([&] {
      if (closed.load() || !native) {
        out = ulo::Error(fmt::format("window {} is closed", label));
        return;
      }
      f(*native);
    });
    return out;
  }
  template <class T, class F>
  ulo::Result<T> get(F&& f) {
    std::optional<T> v;
    run_on_main_and_wait([&] {
      if (closed.load() || !native) return;
      v = f(*native);
    });
    if (!v) return ulo::Error(fmt::format("window {} is closed", label));
    return std::move(*v);
  }
};

const std::string& Window::label() const { return impl_->label; }
bool Window::is_closed() const { return impl_->closed.load(); }
ulo::Result<void> Window::show() {
  return impl_->call([](auto& w) { w.show(); });
}
ulo::Result<void> Window::hide() {
  return impl_->call([](auto& w) { w.hide(); });
}
ulo::Result<void> Window::unminimize() {
  return impl_->call([](auto& w) { w.unminimize(); });
}
ulo::Result<void> Window::set_focus() {
  return impl_->call([](auto& w) { w.focus(); });
}
ulo::Result<void> Window::set_always_on_top(bool on) {
  return impl_->call([on](auto& w) { w.set_always_on_top(on); });
}
ulo::Result<void> Window::set_focusable(bool on) {
  return impl_->call([on](auto& w) { w.set_focusable(on); });
}
ulo::Result<void> Window::set_ignore_cursor_events(bool on) {
  return impl_->call([on](auto& w) {
    InputShape s;
    s.everything = !on;
    w.set_input_shape(s);
  });
}
ulo::Result<void> Window::set_input_shape(const InputShape& shape) {
  return impl_->call([&shape](auto& w) { w.set_input_shape(shape); });
}
ulo::Result<void> Window::set_title(const std::string& t) {
  return impl_->call([&t](auto& w) { w.set_title(t); });
}
ulo::Result<void> Window::set_position(int x, int y) {
  return impl_->call([x, y](auto& w) { w.set_position(x, y); });
}
ulo::Result<void> Window::set_size(int width, int height) {
  if (width <= 0 || height <= 0) return ulo::Error(fmt::format("invalid window size {}x{}", width, height));
  return impl_->call([width, height](auto& w) { w.set_size(width, height); });
}
ulo::Result<std::pair<int, int>> Window::outer_position() {
  return impl_->get<std::pair<int, int>>([](auto& w) { return w.outer_position(); });
}
ulo::Result<std::uint64_t> Window::native_id() {
  return impl_->get<std::uint64_t>([](auto& w) { return w.native_id(); });
}
ulo::Result<Size> Window::inner_size() {
  return impl_->get<Size>([](auto& w) {
    auto [a, b] = w.inner_size();
    return Size{a, b};
  });
}
ulo::Result<double> Window::scale_factor() {
  return impl_->get<double>([](auto& w) { return w.scale_factor(); });
}
ulo::Result<std::optional<Monitor>> Window::current_monitor() {
  return impl_->get<std::optional<Monitor>>([](auto& w) { return w.current_monitor(); });
}
ulo::Result<bool> Window::is_visible() {
  return impl_->get<bool>([](auto& w) { return w.visible(); });
}
ulo::Result<bool> Window::is_focused() {
  return impl_->get<bool>([](auto& w) { return w.focused(); });
}
ulo::Result<std::string> Window::url() {
  return impl_->get<std::string>([](auto& w) { return w.url(); });
}
ulo::Result<void> Window::navigate(const std::string& url) {
  return impl_->call([&url](auto& w) { w.navigate(url); });
}
ulo::Result<void> Window::eval(const std::string& script) {
  return impl_->call([&script](auto& w) { w.eval(script); });
}
ulo::Result<void> Window::close() {
  return impl_->call([](auto& w) { w.close(); });
}
void Window::emit(std::string_view event, std::string payload_json) {
  if (auto a = impl_->app.lock()) a->emit(event, std::move(payload_json));
}
void Window::simulate_file_drop(std::vector<std::string> paths) {
  (void)impl_->call([&paths](auto& w) { w.deliver_file_drop(std::move(paths), 0, 0); });
}

// ---------------------------------------------------------------------------------------------
// Trays

namespace {
class TrayImpl final : public Tray {
public:
  TrayImpl(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  ulo::Result<void> set_menu(TrayMenu menu) override {
    ulo::Result<void> out;
    run_on_main_and_wait([&] {
      if (!native) {
        out = ulo::Error("the tray icon is gone");
        return;
      }
      out = native->set_menu(menu);
    });
    return out;
  }
  std::string id_;
  std::unique_ptr<platform::TrayIcon> native;  // main thread
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// The application's private part

struct Application::Impl {
  InvokeHandler invoke;
  std::function<ulo::Result<void>(Application&)> setup;
  std::function<void(Window&, const WindowEvent&)> window_hook;
  std::function<void(const KeyChord&, KeyState)> shortcut_handler;

  std::mutex win_m;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows;

  std::mutex q_m;
  std::deque<std::pair<std::string, std::string>> queue;
  bool drain_scheduled = false;

  std::mutex tray_m;
  std::map<std::string, std::shared_ptr<TrayImpl>> trays;

  std::mutex sc_m;
  std::unique_ptr<platform::ShortcutService> shortcuts;
  std::optional<ulo::Error> shortcut_error;

  std::atomic<int> exit_status{0};
  std::atomic<bool> restart{false};
  std::vector<std::string> argv;
  std::string restart_program;  // the program a restart starts; empty: this one
  std::function<void()> ending;
};

Application::Application(Context context) : context_(std::move(context)), impl_(std::make_unique<Impl>()) {}
Application::~Application() = default;

std::shared_ptr<Application> Application::create(Context context) {
  return std::shared_ptr<Application>(new Application(std::move(context)));
}

std::vector<std::string> Application::managed_order() const {
  std::lock_guard l(state_m_);
  return state_order_;
}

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

namespace {
class BridgeResponder final : public Responder {
public:
  explicit BridgeResponder(platform::MessageReplyPtr r) : r_(std::move(r)) {}
  void resolve(nlohmann::json value) override { r_->send(reply_ok(value)); }
  void reject(nlohmann::json value) override { r_->send(reply_err(value)); }

private:
  platform::MessageReplyPtr r_;
};

std::string resolve_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url.empty() || url[0] != '/' ? "/" + url : url;
  return std::string(kLocalOrigin) + path;
}

bool command_named(const AccessTable& t, std::string_view name) {
  for (const auto& e : t.entries)
    for (const auto& c : e.commands)
      if (c == name) return true;
  return false;
}
}  // namespace

ulo::Result<WindowPtr> Application::build_window(WindowSpec spec) {
  ulo::Result<WindowPtr> out = ulo::Error("the window was not made");
  auto self = shared_from_this();
  run_on_main_and_wait([&] {
    {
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
    w->outer = std::make_shared<Window>(w);
    std::weak_ptr<WindowImpl> weak = w;
    std::weak_ptr<Application> wapp = self;

    platform::WebWindowOptions o;
    o.title = spec.title;
    o.url = resolve_url(spec.url);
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
    o.init_script = bridge_script(w->nonce);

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
      if (auto win = weak.lock()) win->listeners.clear();
    };
    cb.page_loaded = [weak, wapp](const std::string& url) {
      auto win = weak.lock();
      if (win) ulo::log::info(kLog, "page loaded in {}: {}", win->label, url);
      auto app = wapp.lock();
      if (!win || !app || !app->impl_->window_hook || !win->outer) return;
      WindowEvent e;
      e.kind = WindowEvent::Kind::PageLoaded;
      e.url = url;
      app->impl_->window_hook(*win->outer, e);
    };
    cb.file_drop = [weak, wapp](std::vector<std::string> paths, int, int) {
      auto win = weak.lock();
      auto app = wapp.lock();
      if (!win || !app || !win->outer) return;
      ulo::log::info(kLog, "{} file(s) dropped on {}", paths.size(), win->label);
      if (!app->impl_->window_hook) return;
      WindowEvent e;
      e.kind = WindowEvent::Kind::FileDrop;
      e.paths = std::move(paths);
      try {
        app->impl_->window_hook(*win->outer, e);
      } catch (...) {
        ulo::log::error(kLog, "the window-event hook failed");
      }
    };
    cb.focus_changed = [weak, wapp](bool f) {
      auto win = weak.lock();
      auto app = wapp.lock();
      if (!win || !app || !app->impl_->window_hook || !win->outer) return;
      WindowEvent e;
      e.kind = WindowEvent::Kind::Focused;
      e.focused = f;
      app->impl_->window_hook(*win->outer, e);
    };
    cb.destroyed = [weak, wapp] {
      auto win = weak.lock();
      if (!win) return;
      win->closed.store(true);
      win->listeners.clear();
      auto app = wapp.lock();
      if (app && app->impl_->window_hook && win->outer) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::Destroyed;
        app->impl_->window_hook(*win->outer, e);
      }
      // The native object goes later: it is still inside its own signal.
      platform::post_to_main([win] {
        win->native.reset();
        win->outer.reset();
      });
      if (app) {
        std::lock_guard l(app->impl_->win_m);
        auto it = app->impl_->windows.find(win->label);
        if (it != app->impl_->windows.end() && it->second == win) app->impl_->windows.erase(it);
      }
    };
    auto native = platform::create_web_window(o, std::move(cb));
    if (!native) {
      out = native.error();
      return;
    }
    w->native = std::move(native.value());
    {
      std::lock_guard l(impl_->win_m);
      impl_->windows[spec.label] = w;
    }
    out = w->outer;
  });
  return out;
}

// Runs on the main thread for every page message.
void Application::handle_message(WindowImpl& win, std::string body, std::string page_url,
                                 platform::MessageReplyPtr reply) {
  auto m = parse_bridge_message(body);
  if (!m || m->nonce != win.nonce) {
    reply->send(reply_err("the native bridge is not available in this frame"));
    return;
  }
  const auto& table = context_.access;
  std::string origin = origin_of(page_url).value_or(page_url);
  if (m->kind == "invoke") {
    // A name in no entry of the table is no command at all; a known one must be granted.
    if (!command_named(table, m->name)) {
      reply->send(reply_err(not_found_text(m->name)));
      return;
    }
    if (!allowed(table, m->name, win.label, page_url)) {
      reply->send(reply_err(not_allowed_text(m->name, win.label, origin)));
      return;
    }
    Invocation inv(m->name, std::move(m->args), m->raw, win.label, page_url,
                   std::make_unique<BridgeResponder>(std::move(reply)));
    bool taken = false;
    try {
      taken = impl_->invoke ? impl_->invoke(std::move(inv)) : false;
    } catch (const std::exception& e) {
      ulo::log::error(kLog, "command {} failed: {}", m->name, e.what());
      if (!inv.answered()) inv.reject_text(fmt::format("command {} failed", m->name));
      return;
    }
    if (!taken && !inv.answered()) inv.reject_text(not_found_text(m->name));
    return;
  }
  if (m->kind == "listen" || m->kind == "unlisten") {
    bool listen = m->kind == "listen";
    auto perm = listen ? kListenCommand : kUnlistenCommand;
    if (!allowed(table, perm, win.label, page_url)) {
      reply->send(reply_err(not_allowed_text(listen ? "listen" : "unlisten", win.label, origin)));
      return;
    }
    if (!valid_event_name(m->name)) {
      reply->send(reply_err(fmt::format("invalid event name {}", m->name)));
      return;
    }
    if (listen) {
      win.listeners[m->name].insert(m->id);
    } else if (auto it = win.listeners.find(m->name); it != win.listeners.end()) {
      it->second.erase(m->id);
      if (it->second.empty()) win.listeners.erase(it);
    }
    reply->send(reply_ok(listen ? nlohmann::json(m->id) : nlohmann::json()));
    return;
  }
  reply->send(reply_err(fmt::format("unknown bridge message {}", m->kind)));
}

// ---------------------------------------------------------------------------------------------
// Events

void Application::emit(std::string_view event, std::string payload_json) {
  emitted_.fetch_add(1);
  bool schedule = false;
  {
    std::lock_guard l(impl_->q_m);
    impl_->queue.emplace_back(std::string(event), std::move(payload_json));
    if (!impl_->drain_scheduled) {
      impl_->drain_scheduled = schedule = true;
    }
  }
  if (!schedule) return;
  std::weak_ptr<Application> weak = weak_from_this();
  platform::post_to_main([weak] {
    auto app = weak.lock();
    if (!app) return;
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard l(app->impl_->q_m);
      batch.swap(app->impl_->queue);
      app->impl_->drain_scheduled = false;
    }
    std::vector<std::shared_ptr<WindowImpl>> wins;
    {
      std::lock_guard l(app->impl_->win_m);
      for (auto& [k, w] : app->impl_->windows) wins.push_back(w);
    }
    for (auto& w : wins) {
      if (w->closed.load() || !w->native || w->listeners.empty()) continue;
      std::string script;
      for (auto& [ev, payload] : batch)
        if (w->listeners.count(ev)) script += emit_statement(ev, payload);
      if (!script.empty()) w->native->eval(script);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Services

ulo::Result<void> Application::open_url(const std::string& url) { return platform::open_in_browser(url); }

ulo::Result<void> Application::register_shortcut(const KeyChord& key) {
  std::lock_guard l(impl_->sc_m);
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
bool Application::is_shortcut_registered(const KeyChord& key) {
  std::lock_guard l(impl_->sc_m);
  return impl_->shortcuts && impl_->shortcuts->is_registered(key);
}

ulo::Result<std::shared_ptr<Tray>> Application::create_tray(
    const std::string& id, const RgbaIcon& icon, const std::string& tooltip, TrayMenu menu,
    std::function<void(Application&, const std::string&)> on_menu) {
  ulo::Result<std::shared_ptr<Tray>> out = ulo::Error("the tray icon was not made");
  std::weak_ptr<Application> weak = weak_from_this();
  run_on_main_and_wait([&] {
    auto t = std::make_shared<TrayImpl>(id);
    auto native = platform::create_tray_icon(id, icon, tooltip, menu, [weak, on_menu](const std::string& item) {
      if (auto app = weak.lock(); app && on_menu) on_menu(*app, item);
    });
    if (!native) {
      out = native.error();
      return;
    }
    t->native = std::move(native.value());
    std::lock_guard l(impl_->tray_m);
    impl_->trays[id] = t;
    out = std::shared_ptr<Tray>(t);
  });
  return out;
}

std::shared_ptr<Tray> Application::tray_by_id(const std::string& id) {
  std::lock_guard l(impl_->tray_m);
  auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

ulo::Result<std::optional<Monitor>> Application::primary_monitor() {
  std::optional<Monitor> m;
  run_on_main_and_wait([&] { m = platform::primary_monitor(); });
  return m;
}

ulo::Result<Point> Application::cursor_position() {
  ulo::Result<Point> out = ulo::Error("no pointer");
  run_on_main_and_wait([&] {
    auto p = platform::cursor_position();
    if (p) out = Point{p.value().first, p.value().second};
    else out = p.error();
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Running

int Application::run() {
  if (auto r = start(); !r) {
    ulo::log::error(kLog, "start-up failed: {:?}", r.error());
    return 1;
  }
  platform::run_desktop_loop();
  {
    std::lock_guard l(impl_->sc_m);
    impl_->shortcuts.reset();
  }
  if (impl_->ending) {
    try {
      impl_->ending();
    } catch (...) {
      ulo::rt::work_failed(kLog, "the ending hook", std::current_exception());
    }
  }
  if (impl_->restart.load()) {
    auto argv = impl_->argv;
    if (argv.empty()) argv.push_back("/proc/self/exe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ulo::log::info(kLog, "restarting");
    const std::string program = impl_->restart_program.empty() ? "/proc/self/exe" : impl_->restart_program;
    execv(program.c_str(), args.data());
    ulo::log::error(kLog, "restarting failed: {}", std::strerror(errno));
    return 1;
  }
  return impl_->exit_status.load();
}

ulo::Result<void> Application::start() {
  if (auto r = platform::init_desktop(); !r) return r.error().context("starting the desktop");
  if (sodium_init() < 0) return ulo::Error("no random source");
  std::weak_ptr<Application> weak = weak_from_this();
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
      if (app && app->impl_->shortcut_handler) app->impl_->shortcut_handler(k, s);
    };
    auto sc = platform::create_shortcut_service(handler);
    std::lock_guard l(impl_->sc_m);
    if (sc) impl_->shortcuts = std::move(sc.value());
    else {
      ulo::log::warn(kLog, "global keys are not available: {}", sc.error());
      impl_->shortcut_error = sc.error();
    }
  }
  for (const auto& spec : context_.windows) {
    if (auto w = build_window(spec); !w) return w.error().context(fmt::format("making the window {}", spec.label));
  }
  if (impl_->setup) return impl_->setup(*this);
  return {};
}

void Application::exit(int status) {
  impl_->exit_status.store(status);
  platform::quit_desktop_loop();
}

void Application::restart() {
  impl_->restart.store(true);
  platform::quit_desktop_loop();
}

}  // namespace ulo::fw
