#pragma once
// The system's TLS: the TLS library's set-up for the whole process, and where the system keeps
// its bundle of public certificate authorities. Below the toolkit, so that its HTTP client and the
// link share both.
#include <string>

namespace ulo::platform {

// Sets up OpenSSL once for the whole process, without its clean-up at exit: tasks may still be
// dialling while the program ends, and a handshake running into OpenSSL's torn-down globals
// crashes. Idempotent (once per process, whoever calls first); `run` calls it before any network
// use, and every TLS user that can run without `run` (the link's dial, the HTTP client, the
// tests' main) calls it before touching OpenSSL, since the first set-up decides the clean-up.
void init_tls();

// The PEM bundle of the system's trusted roots (Debian and its kin: the Mozilla list).
std::string system_ca_bundle();

}  // namespace ulo::platform
