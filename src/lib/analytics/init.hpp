#pragma once
// Analytics start-up: the first action of the setup step, before the main window is placed and
// before any task that could send an event is spawned.
//
//   std::shared_ptr<Analytics> a = ulo::analytics::analytics_init(*app, built_in_settings(), tasks);
//
// It settles the install id ("install-id", made when missing or blank), installs the crash
// report's panic hook (when the application folder resolves), takes the user id from "user-id"
// only while a refresh token is stored, and gives the state for the application to keep: every
// later capture, identify, reset_identity and report_last_panic goes through it.
#include <memory>

#include "analytics/analytics.hpp"
#include "analytics/settings.hpp"
#include "lib/app.hpp"

namespace ulo::analytics {

std::shared_ptr<Analytics> analytics_init(ulo_lib::AppHandle& app, AnalyticsSettings settings = built_in_settings());
// The same with the events' tasks in `tasks` (start-up hands the program's group).
std::shared_ptr<Analytics> analytics_init(ulo_lib::AppHandle& app, AnalyticsSettings settings,
                                          std::shared_ptr<ulo::rt::TaskGroup> tasks);

}  // namespace ulo::analytics
