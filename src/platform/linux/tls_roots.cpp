#include "platform/tls_roots.hpp"

namespace ulo::platform {

std::string system_ca_bundle() { return "/etc/ssl/certs/ca-certificates.crt"; }

}  // namespace ulo::platform
