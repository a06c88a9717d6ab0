#pragma once
// The application handle of the running program, over the desktop framework. The core, the
// account code and the voice path see only `AppHandle`; the desktop glue reaches the windows
// through its `Desktop` port; only start-up reaches the framework itself (`framework()`).
#include <atomic>
#include <memory>

#include "analytics/analytics.hpp"
#include "framework/application.hpp"
#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "lib/desktop/desktop.hpp"

namespace ulo_lib {

class ShellApp : public AppHandle, public Desktop {
public:
  ShellApp(std::shared_ptr<ulo::fw::Application> fw, std::shared_ptr<AppState> state);

  AppState& state() override { return *state_; }
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> app_dir() override;
  ulo::rt::JoinHandle<bool> capture(std::string event, nlohmann::json properties) override;
  void identify(const std::string& subject) override;
  void reset_identity() override;
  void report_last_panic() override;
  void drop_stale_user_id(const std::string& subject) override;
  ulo::Result<void> open_url(const std::string& url) override;
  void set_focusable(bool on) override;
  bool refresh_tray_menu() override;
  ulo::Result<void> register_shortcut(const std::string& key) override;
  ulo::Result<void> unregister_shortcut(const std::string& key) override;
  void restart() override;
  Desktop* desktop() override { return this; }

  // The desktop port over the framework.
  ulo::fw::WindowPtr window(const std::string& label) override { return fw_->window(label); }
  ulo::Result<ulo::fw::WindowPtr> build_window(ulo::fw::WindowSpec spec) override {
    return fw_->build_window(std::move(spec));
  }
  ulo::Result<std::optional<ulo::fw::Monitor>> primary_monitor() override { return fw_->primary_monitor(); }
  std::string version() override { return fw_->context().version; }
  void exit(int status) override { fw_->exit(status); }

  // Analytics as the setup step made it; until then nothing is sent.
  void set_analytics(std::shared_ptr<ulo::analytics::Analytics> analytics) { analytics_.store(std::move(analytics)); }

  ulo::fw::Application& framework() { return *fw_; }
  std::shared_ptr<ulo::fw::Application> framework_ptr() { return fw_; }
  // The handle as the core passes it around (set once after construction).
  App self() const { return self_.lock(); }
  void set_self(const std::shared_ptr<ShellApp>& me) { self_ = me; }

private:
  std::shared_ptr<ulo::fw::Application> fw_;
  std::shared_ptr<AppState> state_;
  std::weak_ptr<ShellApp> self_;
  // Set once by the setup step, read from any thread.
  std::atomic<std::shared_ptr<ulo::analytics::Analytics>> analytics_;
};

}  // namespace ulo_lib
