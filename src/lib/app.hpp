#pragma once
// The application handle: what the core, the account code and the voice path need of the running
// application: page events, the tray, the global keys, analytics. The desktop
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
class Desktop;    // the windowing port (desktop/desktop.hpp)

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Emits a "ulo:" event with a compact JSON payload to every open window. Never waits; a failed
  // emission is ignored. The events and their payloads: lib/base/page_events.hpp.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The round window "main": focusable (and focused) or not. Failures are logged, not returned.
  virtual void set_focusable(bool on) = 0;
  // Builds the tray menu anew; false when there is no tray icon or it failed.
  virtual bool refresh_tray_menu() = 0;

  // Registers or unregisters one global key with the shortcut service.
  virtual ulo::Result<void> register_shortcut(const std::string& key) = 0;
  virtual ulo::Result<void> unregister_shortcut(const std::string& key) = 0;

  // Posts one analytics event from a new task and gives its handle (callers usually drop it).
  // Waiting on it yields true (delivered), false (not delivered) or none (the task failed).
  virtual ulo::rt::JoinHandle<bool> capture(std::string event, nlohmann::json properties) = 0;
  virtual void identify(const std::string& subject) { (void)subject; }
  virtual void reset_identity() {}
  virtual void report_last_panic() {}
  virtual void drop_stale_user_id(const std::string& subject) { (void)subject; }

  // The managed state, made once at start-up and alive as long as the application.
  virtual AppState& state() = 0;

  // The application's folder ($XDG_CONFIG_HOME/app.tolvex.ulo); none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_dir() = 0;

  // Opens an address in the default browser.
  virtual ulo::Result<void> open_url(const std::string& url) = 0;

  // Restarts the program (after an installed update).
  virtual void restart() = 0;

  // The windows behind the handle; none by default (handles without a desktop).
  virtual Desktop* desktop() { return nullptr; }
};

using App = std::shared_ptr<AppHandle>;

}  // namespace ulo_lib
