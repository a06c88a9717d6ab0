/*
 * Builds the OpenSSL client context that the caller then owns, setting the protocol floor and the
 * peer check before the trusted roots are loaded.
 */
#include "link/ws_tls.hpp"

#include <boost/asio/buffer.hpp>
#include <openssl/ssl.h>

namespace ulo_lib::link {

namespace asio = boost::asio;
using ulo::Error;

ulo::Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const DialSettings& settings) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  ctx->load_verify_file(settings.ca_bundle, ec);  // missing bundle: only the extra CA
  if (settings.extra_ca_pem) {
    // Overwrites the bundle's ec, so a missing bundle passes and only a bad extra PEM fails.
    ctx->add_certificate_authority(asio::buffer(*settings.extra_ca_pem), ec);
    if (ec) return Error(ec.message()).context("adding the extra CA");
  }
  return ctx;
}

}  // namespace ulo_lib::link
