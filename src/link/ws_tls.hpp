#pragma once
// The TLS side of the WebSocket client (private to the link: Asio's SSL context in here).
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "link/ws.hpp"
#include "runtime/error.hpp"

namespace ulo_lib::link {

// A client context that verifies the peer against the system's public roots (settings.ca_bundle;
// a missing bundle leaves only the extra CA) plus settings.extra_ca_pem, TLS 1.2 at least.
// Fails "adding the extra CA" when that PEM is unusable.
ulo::Result<std::unique_ptr<boost::asio::ssl::context>> make_tls_context(const DialSettings& settings);

}  // namespace ulo_lib::link
