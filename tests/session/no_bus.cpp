// These suites run without a Secret Service, as on a desktop that has none: the stored token is
// then plain text in its 0600 file. (secret_store_test runs against a real one.)
#include <cstdlib>

namespace {
const bool no_secret_service = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ulo-test-no-bus", 1);
  return true;
}();
}  // namespace
