// Analytics start-up.
#include "lib/analytics/init.hpp"

#include "analytics/crash.hpp"
#include "analytics/identity.hpp"
#include "lib/base/refresh_token.hpp"

namespace ulo::analytics {

// Passes no task group on; the null pointer reaches the Analytics constructor as it is.
std::shared_ptr<Analytics> analytics_init(ulo_lib::AppHandle& app, AnalyticsSettings settings) {
  return analytics_init(app, std::move(settings), nullptr);
}

std::shared_ptr<Analytics> analytics_init(ulo_lib::AppHandle& app, AnalyticsSettings settings,
                                          std::shared_ptr<ulo::rt::TaskGroup> tasks) {
  const auto dir = app.app_dir();

  std::string install_id;
  if (auto path = analytics_file(dir, "install-id")) {
    auto stored = read_id_file(*path);
    // A usable stored id is moved out and kept; otherwise the new id is made with the path it
    // belongs to. The branch below has no path to give.
    install_id = stored ? std::move(*stored) : new_install_id(*path);
  } else {
    install_id = make_install_id();
  }

  if (auto path = analytics_file(dir, "last-panic")) install_panic_hook(*path);

  // The stored subject counts only while the refresh token that goes with it is there.
  std::optional<std::string> user_id;
  auto user_path = analytics_file(dir, "user-id");
  auto token_path = ulo_lib::refresh_token_path(app);
  // The checks run left to right, so the id file is read only once a token was found. A token that
  // is locked reads as none here, and the run then starts under the install id.
  if (user_path && token_path && ulo_lib::read_refresh_token(*token_path)) user_id = read_id_file(*user_path);

  // Copies the install id, so this has to come before the move in the next statement.
  std::string distinct_id = user_id ? *user_id : install_id;
  return std::make_shared<Analytics>(std::move(install_id), std::move(distinct_id), std::move(settings),
                                     std::move(tasks));
}

}  // namespace ulo::analytics
