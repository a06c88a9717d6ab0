/*
 * Sets up OpenSSL once per process, however many threads ask, without its exit-time cleanup, and
 * gives a fixed CA bundle path.
 */
#include "platform/tls_roots.hpp"

#include <mutex>

#include <openssl/ssl.h>

namespace ulo::platform {

void init_tls() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
  });
}

std::string system_ca_bundle() { return "/etc/ssl/certs/ca-certificates.crt"; }

}  // namespace ulo::platform
