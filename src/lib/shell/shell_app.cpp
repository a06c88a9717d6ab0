// The application handle over the framework.
#include "lib/shell/shell_app.hpp"

#include "framework/key.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "lib/desktop/tray.hpp"
#include "lib/shell/startup_hooks.hpp"
#include "update/install.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

ShellApp::ShellApp(std::shared_ptr<ulo::fw::Application> fw, std::shared_ptr<AppState> state)
    : fw_(std::move(fw)), state_(std::move(state)) {}

ShellApp* as_shell(const App& app) { return dynamic_cast<ShellApp*>(app.get()); }

void ShellApp::emit(std::string_view event, std::string payload_json) { fw_->emit(event, std::move(payload_json)); }

std::optional<std::filesystem::path> ShellApp::app_dir() { return ulo::folders::app_dir_path(); }

ulo::rt::JoinHandle<bool> ShellApp::capture(std::string event, nlohmann::json properties) {
  const auto& h = startup_hooks();
  if (h.capture) return h.capture(self(), std::move(event), std::move(properties));
  // Without analytics nothing is sent.
  return ulo::rt::spawn([]() -> ulo::rt::Task<bool> { co_return true; });
}
void ShellApp::identify(const std::string& subject) {
  if (const auto& h = startup_hooks(); h.identify) h.identify(self(), subject);
}
void ShellApp::reset_identity() {
  if (const auto& h = startup_hooks(); h.reset_identity) h.reset_identity(self());
}
void ShellApp::report_last_panic() {
  if (const auto& h = startup_hooks(); h.report_last_panic) h.report_last_panic(self());
}
void ShellApp::drop_stale_user_id(const std::string& subject) {
  if (const auto& h = startup_hooks(); h.drop_stale_user_id) h.drop_stale_user_id(self(), subject);
}

ulo::Result<void> ShellApp::open_url(const std::string& url) { return fw_->open_url(url); }

void ShellApp::set_focusable(bool on) {
  if (const auto& h = startup_hooks(); h.set_focusable) return h.set_focusable(self(), on);
  auto w = fw_->window("main");
  if (!w) return;
  if (auto r = w->set_focusable(on); !r) ulo::log::warn("ulo_lib", "set_focusable({}): {}", on, r.error());
  if (on) (void)w->set_focus();
}

bool ShellApp::refresh_tray_menu() {
  auto tray = fw_->tray_by_id("ulo");
  if (!tray) return false;
  const auto& h = startup_hooks();
  // The same menu that start-up built: without a hook, the built-in one (never an empty menu,
  // which would take sign-out and Quit away after the first sign-in).
  auto menu = h.build_tray_menu ? h.build_tray_menu(self()) : build_tray_menu(self());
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
  auto k = chord_of_text(key);
  if (!k) return k.error();
  return fw_->register_shortcut(k.value());
}
ulo::Result<void> ShellApp::unregister_shortcut(const std::string& key) {
  auto k = chord_of_text(key);
  if (!k) return k.error();
  return fw_->unregister_shortcut(k.value());
}

void ShellApp::restart() {
  // After an installed update the active version's program is started, with the same arguments.
  if (auto target = ulo_update::restart_target()) fw_->set_restart_program(target->string());
  fw_->restart();
}

}  // namespace ulo_lib
