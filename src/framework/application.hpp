#pragma once
// The desktop web-view application: the managed state (values looked up by type), the windows
// by label, the command bridge with its access check, events to every page through one ordered
// queue, the tray icons, the global shortcuts, the opener, exit and restart.
//
// Start-up on the main thread:
//   auto app = fw::Application::create(std::move(context));
//   app->set_invoke_handler([](fw::Invocation&& inv) { return dispatch(std::move(inv)); });
//   app->set_shortcut_handler(...);  app->on_window_event(...);
//   app->set_setup([](fw::Application& a) -> ulo::Result<void> { ... });
//   return app->run();                                  // the exit status
//
// From any thread: app->emit("ulo:state", R"({"state":"idle"})"); app->window("main");
// fw::run_on_main(fn); fw::run_on_main_and_wait(fn).
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/invoke.hpp"
#include "framework/key.hpp"
#include "framework/window.hpp"
#include "platform/tray.hpp"
#include "runtime/error.hpp"

namespace ulo::fw {

using platform::RgbaIcon;
using platform::TrayMenuItem;
using TrayMenu = std::vector<TrayMenuItem>;

// The scheme of the embedded pages: "ulo://localhost/index.html".
inline constexpr std::string_view kPageScheme = "ulo";
inline constexpr std::string_view kLocalOrigin = "ulo://localhost";

// The address a window's `url` loads: an absolute address as it is, anything else the page of
// the embedded store by that path ("index.html" and "/index.html" alike).
std::string page_address(const std::string& url);
// What the web window for `spec` is made with; `init_script` is its page's bridge script.
platform::WebWindowOptions web_window_options(const WindowSpec& spec, std::string init_script);

// Everything the application runs with; built once before the application.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;  // made when the application starts (create = true)
  AssetStore assets;
  std::optional<RgbaIcon> default_icon;
  AccessTable access;
  std::map<std::string, std::string> package;                          // name, version, authors, ...
  std::map<std::string, std::map<std::string, std::string>> services;  // "updater": endpoints, pubkey
};

// Runs `fn` on the main thread: queued (in order) from other threads, inline on the main thread.
void run_on_main(std::function<void()> fn);
// Runs `fn` on the main thread and waits for it (inline on the main thread). Fails, with `fn` not
// run, once the main loop has ended (at once, or at the loop's end for a call still queued then):
// the program's end never waits for a thread that nothing will run again.
ulo::Result<void> run_on_main_and_wait(const std::function<void()>& fn);
// The text of that failure; its error carries a `MainLoopEnded` payload, so that work the
// program's end cut short can tell it from a fault (`error.find<MainLoopEnded>()`).
std::string main_loop_ended_text();
struct MainLoopEnded {};
bool is_main_thread();

class Tray {
public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Sets a new menu; any thread (waits for the main thread).
  virtual ulo::Result<void> set_menu(TrayMenu menu) = 0;
};

class Application : public std::enable_shared_from_this<Application> {
public:
  static std::shared_ptr<Application> create(Context context);
  ~Application();

  const Context& context() const { return context_; }

  // --- managed state: one value per type, registered before `run`, never replaced; for a part
  // that finds a shared value by its type alone. The program passes its parts their state
  // directly (its own AppState), so it registers nothing here.
  template <class T>
  void manage(T value) {
    std::lock_guard l(state_m_);
    auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)), std::make_shared<std::any>(std::move(value)));
    if (!inserted) throw std::logic_error("a managed value of this type exists already");
    state_order_.push_back(std::type_index(typeid(T)).name());
  }
  template <class T>
  T* try_state() {
    std::lock_guard l(state_m_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::any_cast<T>(it->second.get());
  }
  template <class T>
  T& state() {
    if (auto* p = try_state<T>()) return *p;
    throw std::logic_error("no managed value of this type");
  }
  std::vector<std::string> managed_order() const;

  // --- wiring, before `run`
  void set_invoke_handler(InvokeHandler handler);
  void set_setup(std::function<ulo::Result<void>(Application&)> setup);
  void on_window_event(std::function<void(Window&, const WindowEvent&)> hook);
  void set_shortcut_handler(std::function<void(const KeyChord&, KeyState)> handler);

  // Makes the configured windows, runs the setup step, then the event loop until `exit`.
  // Returns the exit status (1 when the desktop or the setup step failed). After `restart` the
  // program image is started anew in place of returning.
  int run();
  // The part of `run` before the event loop (tests drive the loop themselves).
  ulo::Result<void> start();
  // Ends the event loop with `status`; any thread.
  void exit(int status);
  // Ends the event loop and starts the program again with the same arguments; any thread.
  void restart();
  void set_restart_argv(std::vector<std::string> argv);
  // The program a restart starts (an installed update's); this program's own when never set.
  void set_restart_program(std::string path);
  // Runs on the thread of `run` once the event loop has ended, before the program is started
  // anew or `run` returns: the last moment to finish work whose loss the next run would meet.
  void on_ending(std::function<void()> hook);

  // --- windows
  WindowPtr window(const std::string& label);
  std::vector<WindowPtr> windows();
  // Builds a window; any thread. Fails when a window with that label exists.
  ulo::Result<WindowPtr> build_window(WindowSpec spec);

  // --- events: to every window whose page listens for `event`; any thread; never waits. The
  // payload is compact JSON. All emits go through one queue, delivered in order.
  void emit(std::string_view event, std::string payload_json);
  std::uint64_t emitted_count() const { return emitted_.load(); }

  // --- services
  ulo::Result<void> open_url(const std::string& url);
  ulo::Result<void> register_shortcut(const KeyChord& key);
  ulo::Result<void> unregister_shortcut(const KeyChord& key);
  ulo::Result<std::shared_ptr<Tray>> create_tray(const std::string& id, const RgbaIcon& icon,
                                                 const std::string& tooltip, TrayMenu menu,
                                                 std::function<void(Application&, const std::string&)> on_menu);
  std::shared_ptr<Tray> tray_by_id(const std::string& id);
  // Main-thread-safe desktop queries (hop to the main thread).
  ulo::Result<std::optional<Monitor>> primary_monitor();
  ulo::Result<Point> cursor_position();

  // --- internal: one page message (main thread)
  void handle_message(WindowImpl& win, std::string body, std::string page_url, platform::MessageReplyPtr reply);
  struct Impl;

private:
  explicit Application(Context context);
  Context context_;
  mutable std::mutex state_m_;
  std::map<std::type_index, std::shared_ptr<std::any>> state_;
  std::vector<std::string> state_order_;
  std::atomic<std::uint64_t> emitted_{0};
  std::unique_ptr<Impl> impl_;
};
using AppPtr = std::shared_ptr<Application>;

}  // namespace ulo::fw
