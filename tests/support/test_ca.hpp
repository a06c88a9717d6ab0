#pragma once
// A certificate authority made at test time, and a server certificate it signed for the
// loopback names: DNS "localhost", IP 127.0.0.1 and IP ::1. Keys are P-256; the certificates are
// valid from a day ago for 30 days. Nothing is read from or written to disk unless asked.
//
//   auto ca = ulo_test::TestCa::make();       // or TestCa::shared() for one per process
//   req.extra_ca_pem = ca.ca_pem;             // a client that trusts it
//   auto ctx = ca.server_ctx();               // an OpenSSL server context with cert + key
//   // Asio: ssl_ctx.use_certificate_chain(asio::buffer(ca.cert_pem));
//   //       ssl_ctx.use_private_key(asio::buffer(ca.key_pem), asio::ssl::context::pem);
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace ulo_test {

struct TestCa {
  std::string ca_pem;    // the CA certificate (the trust anchor clients add)
  std::string cert_pem;  // the server certificate, signed by the CA
  std::string key_pem;   // the server certificate's private key (PKCS#8, unencrypted)

  // A fresh CA and server certificate. Throws std::runtime_error when OpenSSL fails.
  static TestCa make();
  // One instance made on first use and kept for the whole process.
  static const TestCa& shared();

  // A TLS server context (TLS 1.2 or later) holding the server certificate and key.
  std::shared_ptr<SSL_CTX> server_ctx() const;

  // Writes "ca.pem", "cert.pem" and "key.pem" into `dir` (made when missing), for peers that
  // read files.
  void write_files(const std::filesystem::path& dir) const;
};

}  // namespace ulo_test
