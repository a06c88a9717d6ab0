/*
 * Builds a throwaway certificate chain with OpenSSL, all in memory: a self-signed CA, then a
 * loopback server certificate signed with the CA's key. make() runs the key and certificate
 * helpers twice, CA first because the second certificate needs its name and key, and keeps only
 * PEM text in the struct. server_ctx() and write_files() work from that text, so a TestCa can be
 * copied freely and owns no OpenSSL object. The OpenSSL failures checked here end in fail(), which
 * throws.
 */
#include "support/test_ca.hpp"

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ulo_test {
namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so the text names the first
// recorded error, not the last one.
[[noreturn]] void fail(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("test CA: ") + what + ": " + buf);
}

// One deleter for all the OpenSSL types used here: overload resolution on the pointer type picks
// the matching free function, so Own needs only the type name.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

Own<EVP_PKEY> make_key() {
  Own<EVP_PKEY> k(EVP_EC_gen("P-256"));
  if (!k) fail("key generation");
  return k;
}

// The context names issuer and subject because some values are computed from them: "hash" reads
// the subject's public key, "keyid" the issuer's key identifier. X509_add_ext stores a copy, so
// ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Own<X509> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Own<X509> cert(X509_new());
  if (!cert) fail("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  Own<BIGNUM> serial(BN_new());
  // 120 random bits fit well within the 20 octets X.509 allows for a serial, and keep certificates
  // of the equally named CAs from different make() calls apart.
  BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ulo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate is its own signer: it takes its own subject as issuer name,
  // and line by line the same code serves CA and server. The subject must be filled in by now.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Hashes the public key, so X509_set_pubkey has to come first.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the CA's subject key identifier and fails if the CA has none, so the CA certificate
    // must already carry that extension.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers every field and extension set above. A null
  // issuer_key means the certificate signs itself with its own key.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("signing");
  return cert;
}

// The BIO keeps ownership of the buffer, so the bytes are copied out before the caller's BIO is
// freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(n));
}

std::string pem_of(X509* c) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), c)) fail("PEM certificate");
  return drain(bio.get());
}

std::string pem_of(EVP_PKEY* k) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr)) fail("PEM key");
  return drain(bio.get());
}

}  // namespace

TestCa TestCa::make() {
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), "ulo test CA", nullptr, nullptr, true);
  auto srv_key = make_key();
  auto srv = make_cert(srv_key.get(), "localhost", ca.get(), ca_key.get(), false);
  return TestCa{pem_of(ca.get()), pem_of(srv.get()), pem_of(srv_key.get())};
}

const TestCa& TestCa::shared() {
  static const TestCa ca = make();
  return ca;
}

std::shared_ptr<SSL_CTX> TestCa::server_ctx() const {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The BIO reads straight from the member string without a copy, so cert_pem must stay unchanged
  // until parsing is done.
  Own<BIO> cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  Own<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Own<BIO> kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  Own<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) fail("reading PEM");
  // The context takes its own reference to the certificate, and likewise to the key, so the local
  // owners may free theirs on return.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) fail("SSL_CTX_use_certificate");
  // With the certificate already loaded, OpenSSL also checks that this key belongs to it and fails
  // on a mismatch.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) fail("SSL_CTX_use_PrivateKey");
  return ctx;
}

void TestCa::write_files(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("test CA: writing " + (dir / name).string());
  };
  put("ca.pem", ca_pem);
  put("cert.pem", cert_pem);
  put("key.pem", key_pem);
}

}  // namespace ulo_test
