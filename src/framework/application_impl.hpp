#pragma once
// The application's private parts, shared by the framework's files that make it up (windows,
// trays, page messages, the event queue); nothing outside the framework includes this.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/application.hpp"
#include "platform/shortcuts.hpp"
#include "platform/tray.hpp"
#include "platform/webview.hpp"

namespace ulo::fw {

// 128 random bits in hex: the secret a window's page script sends with every message.
std::string make_nonce();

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
    auto ran = run_on_main_and_wait([&] {
      if (closed.load() || !native) {
        out = ulo::Error(fmt::format("window {} is closed", label));
        return;
      }
      f(*native);
    });
    if (!ran) return ran;
    return out;
  }
  template <class T, class F>
  ulo::Result<T> get(F&& f) {
    std::optional<T> v;
    auto ran = run_on_main_and_wait([&] {
      if (closed.load() || !native) return;
      v = f(*native);
    });
    if (!ran) return ran.error();
    if (!v) return ulo::Error(fmt::format("window {} is closed", label));
    return std::move(*v);
  }
};

class TrayImpl final : public Tray {
public:
  explicit TrayImpl(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  ulo::Result<void> set_menu(TrayMenu menu) override {
    ulo::Result<void> out;
    auto ran = run_on_main_and_wait([&] {
      if (!native) {
        out = ulo::Error("the tray icon is gone");
        return;
      }
      out = native->set_menu(menu);
    });
    if (!ran) return ran;
    return out;
  }
  std::string id_;
  std::unique_ptr<platform::TrayIcon> native;  // main thread
};

struct Application::Impl {
  InvokeHandler invoke;
  std::function<ulo::Result<void>(Application&)> setup;
  std::function<void(Window&, const WindowEvent&)> window_hook;
  std::function<void(const KeyChord&, KeyState)> shortcut_handler;

  std::mutex win_m;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows;

  // What the native window tells its application; the callbacks hold both weakly, so a window
  // outliving its application (or the reverse) tells nobody. Main thread.
  static platform::WebWindowCallbacks window_callbacks(const WindowSpec& spec, const std::shared_ptr<WindowImpl>& w);
  static void window_destroyed(const std::shared_ptr<WindowImpl>& win, const std::shared_ptr<Application>& app);
  // The window-event hook, when one is set and the window still has its handle.
  void tell_window_hook(WindowImpl& win, const WindowEvent& e);
  // A destroyed window leaves the registry, unless a new one has taken its label since.
  void forget_window(const std::shared_ptr<WindowImpl>& win);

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

}  // namespace ulo::fw
