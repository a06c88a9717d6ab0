/*
 * Fills the delivery settings from two build macros and a ten-second limit.
 */
#include "analytics/settings.hpp"

namespace ulo::analytics {

AnalyticsSettings built_in_settings() { return {ULO_ANALYTICS_URL, ULO_ANALYTICS_KEY, std::chrono::seconds(10)}; }

}  // namespace ulo::analytics
