#pragma once
// Where analytics events go: the service's ingestion address and the project key, both settings
// of the build (ULO_ANALYTICS_URL, ULO_ANALYTICS_KEY; never read from the environment or a file),
// and the bound of one delivery. Tests pass settings of their own to `Analytics`.
#include <chrono>
#include <string>

namespace ulo::analytics {

struct AnalyticsSettings {
  std::string ingest_url;                    // base address without a trailing slash; events go to "{}/i/v0/e/"
  std::string api_key;                       // travels in the body's "api_key" only, never in a header
  std::chrono::milliseconds timeout{10000};  // one delivery: connecting, sending, the answer's status
};

// The settings built into the program.
AnalyticsSettings built_in_settings();

}  // namespace ulo::analytics
