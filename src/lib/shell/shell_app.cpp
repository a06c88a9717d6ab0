// The application handle over the framework.
#include "lib/shell/shell_app.hpp"

#include "framework/key.hpp"
#include "analytics/crash.hpp"
#include "analytics/identity.hpp"
#include "lib/desktop/cursor.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "lib/desktop/tray.hpp"
#include "update/install.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

// self_ stays empty here, because the shared pointer that owns this object does not exist yet.
// Until set_self is called, self() gives null, so the methods that pass it on must not run before
// that.
ShellApp::ShellApp(std::shared_ptr<ulo::fw::Application> fw, std::shared_ptr<AppState> state)
    : fw_(std::move(fw)), state_(std::move(state)) {}

void ShellApp::emit(std::string_view event, std::string payload_json) { fw_->emit(event, std::move(payload_json)); }

std::optional<std::filesystem::path> ShellApp::app_dir() { return ulo::folders::app_dir_path(); }

ulo::rt::JoinHandle<bool> ShellApp::capture(std::string event, nlohmann::json properties) {
  // load() takes a shared copy, so the analytics object stays alive for this call even if another
  // thread stores a new one. Before set_analytics the copy is null.
  return ulo::analytics::capture(analytics_.load(), std::move(event), std::move(properties));
}
void ShellApp::identify(const std::string& subject) { ulo::analytics::identify(analytics_.load(), subject); }
void ShellApp::reset_identity() { ulo::analytics::reset_identity(analytics_.load(), app_dir()); }
void ShellApp::report_last_panic() { (void)ulo::analytics::report_last_panic(analytics_.load(), app_dir()); }
// Works on the application folder alone, so it does not depend on set_analytics having run.
void ShellApp::drop_stale_user_id(const std::string& subject) { ulo::analytics::drop_stale_user_id(app_dir(), subject); }

ulo::Result<void> ShellApp::open_url(const std::string& url) { return fw_->open_url(url); }

// The qualified name is needed: a plain set_focusable would find this member instead of the free
// function.
void ShellApp::set_focusable(bool on) { ulo_lib::set_focusable(self(), on); }

bool ShellApp::refresh_tray_menu() {
  // A tray that does not exist yet gives false without a warning; a failure to build or set the
  // menu is logged as well.
  auto tray = fw_->tray_by_id("ulo");
  if (!tray) return false;
  auto menu = build_tray_menu(self());
  if (!menu) {
    ulo::log::warn("ulo_lib", "updating the tray: {}", menu.error());
    return false;
  }
  if (auto r = tray->set_menu(std::move(menu.value())); !r) {
    ulo::log::warn("ulo_lib", "updating the tray: {}", r.error());
    return false;
  }
  return true;
}

// Key texts are read with the hotkey model's grammar, so every text form it writes registers.
ulo::Result<void> ShellApp::register_shortcut(const std::string& key) {
  // Registering and unregistering read the text with the same function, so the same text reaches
  // the same chord. Text that does not parse returns its error before the framework is called.
  auto k = chord_of_text(key);
  if (!k) return k.error();
  return fw_->register_shortcut(k.value());
}
ulo::Result<void> ShellApp::unregister_shortcut(const std::string& key) {
  auto k = chord_of_text(key);
  if (!k) return k.error();
  return fw_->unregister_shortcut(k.value());
}

// The program to start must be set before the framework's restart is called. Without a target, the
// framework's own setting is left as it is.
void ShellApp::restart() {
  // After an installed update the active version's program is started, with the same arguments.
  if (auto target = ulo_update::restart_target()) fw_->set_restart_program(target->string());
  fw_->restart();
}

}  // namespace ulo_lib
