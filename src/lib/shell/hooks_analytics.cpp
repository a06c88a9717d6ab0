// Start-up hooks of analytics (install id, crash hook, identity) and capture.
#include <atomic>
#include <memory>

#include "analytics/analytics.hpp"
#include "analytics/crash.hpp"
#include "analytics/identity.hpp"
#include "analytics/init.hpp"
#include "lib/shell/startup_hooks.hpp"

namespace ulo_lib {
namespace {

// Set once by the setup step's first action; read from any thread (none before it).
std::atomic<std::shared_ptr<ulo::analytics::Analytics>>& analytics_state() {
  static std::atomic<std::shared_ptr<ulo::analytics::Analytics>> state;
  return state;
}

}  // namespace

void fill_analytics_hooks(StartupHooks& h) {
  h.analytics_init = [](const App& app) { analytics_state().store(ulo::analytics::analytics_init(*app)); };
  h.capture = [](const App&, std::string event, nlohmann::json props) {
    return ulo::analytics::capture(analytics_state().load(), std::move(event), std::move(props));
  };
  h.identify = [](const App&, const std::string& subject) {
    ulo::analytics::identify(analytics_state().load(), subject);
  };
  h.reset_identity = [](const App& app) { ulo::analytics::reset_identity(analytics_state().load(), app->app_dir()); };
  h.report_last_panic = [](const App& app) {
    (void)ulo::analytics::report_last_panic(analytics_state().load(), app->app_dir());
  };
  h.drop_stale_user_id = [](const App& app, const std::string& subject) {
    ulo::analytics::drop_stale_user_id(app->app_dir(), subject);
  };
}

}  // namespace ulo_lib
