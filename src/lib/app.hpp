#pragma once
// The application handle: what the core, the account code and the voice path need of the running
// application, split by what its users need (page events, tray, shortcuts, analytics). The desktop
// shell implements it over the windows, the tray and the shortcut service; tests use a fake that
// records what happened. Every method may be called from any thread and never waits for a page.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

struct AppState;  // the managed values (base/state.hpp)

// The narrow views of the running application, one per kind of user. New code takes the one it
// needs; `AppHandle` is all of them at once (every existing user keeps taking it).

// Events to the pages.
class PageEvents {
public:
  virtual ~PageEvents() = default;
  // Emits a "ulo:" event with a compact JSON payload to every open window. Never waits; a failed
  // emission is ignored. The events and their payloads: lib/base/page_events.hpp.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The tray and the round window's focus.
class TrayControl {
public:
  virtual ~TrayControl() = default;
  // The round window "main": focusable (and focused) or not. Failures are logged, not returned.
  virtual void set_focusable(bool on) = 0;
  // Builds the tray menu anew; false when there is no tray icon or it failed.
  virtual bool refresh_tray_menu() = 0;
};

// The global keys.
class ShortcutControl {
public:
  virtual ~ShortcutControl() = default;
  // Registers or unregisters one global key with the shortcut service.
  virtual ulo::Result<void> register_shortcut(const std::string& key) = 0;
  virtual ulo::Result<void> unregister_shortcut(const std::string& key) = 0;
};

// Analytics.
class AnalyticsSink {
public:
  virtual ~AnalyticsSink() = default;
  // Posts one event from a new task and gives its handle (callers usually drop it).
  // Waiting on it yields true (delivered), false (not delivered) or none (the task failed).
  virtual ulo::rt::JoinHandle<bool> capture(std::string event, nlohmann::json properties) = 0;
  virtual void identify(const std::string& subject) { (void)subject; }
  virtual void reset_identity() {}
  virtual void report_last_panic() {}
  virtual void drop_stale_user_id(const std::string& subject) { (void)subject; }
};

class AppHandle : public PageEvents, public TrayControl, public ShortcutControl, public AnalyticsSink {
public:
  ~AppHandle() override = default;

  // The managed state, made once at start-up and alive as long as the application.
  virtual AppState& state() = 0;

  // The application's folder ($XDG_CONFIG_HOME/app.tolvex.ulo); none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_dir() = 0;

  // Opens an address in the default browser.
  virtual ulo::Result<void> open_url(const std::string& url) = 0;

  // Restarts the program (after an installed update).
  virtual void restart() = 0;
};

using App = std::shared_ptr<AppHandle>;

}  // namespace ulo_lib
