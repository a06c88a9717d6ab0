// The Linux stand-in for the user-scope data protection API: libsodium's secretbox under a
// per-user key that the desktop's Secret Service keeps (libsecret). Without a Secret Service the
// secret stays plain text.
//
// Sealed form: the mark "\xFF" "ulo1", a 24-byte nonce, then secretbox's MAC and ciphertext.
#include "platform/secret_store.hpp"

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef ULO_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "runtime/encoding.hpp"
#include "runtime/log.hpp"

namespace ulo::platform {

namespace {

constexpr std::string_view kMark("\xFF" "ulo1", 5);
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;

void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

#ifdef ULO_HAVE_LIBSECRET

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.tolvex.ulo.SealingKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* kPurpose = "refresh-token";

// Runs a libsecret call with a cancellable that fires after a few seconds: a Secret Service that
// hangs (or waits for an unlock prompt nobody answers) must not hold the sign-in.
template <class F>
auto with_deadline(F&& f) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return done; })) g_cancellable_cancel(cancel);
  });
  auto result = f(cancel);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancel);
  return result;
}

struct KeyLookup {
  bool service = false;  // a Secret Service answered
  std::optional<std::string> key;
};

KeyLookup lookup_key() {
  return with_deadline([](GCancellable* cancel) {
    KeyLookup out;
    GError* err = nullptr;
    gchar* text = secret_password_lookup_sync(key_schema(), cancel, &err, "purpose", kPurpose, nullptr);
    if (err) {
      g_error_free(err);
      return out;
    }
    out.service = true;
    if (!text) return out;
    std::string b64(text);
    secret_password_free(text);
    // The strict reader: libsodium alone would take bytes outside the alphabet as digits.
    if (auto key = ulo::enc::base64_decode(b64); key && key->size() == kKeyBytes) {
      out.key = std::move(*key);
    } else if (key) {
      sodium_memzero(key->data(), key->size());
    }
    sodium_memzero(b64.data(), b64.size());
    return out;
  });
}

bool store_key(const std::string& key) {
  std::string b64(sodium_base64_encoded_len(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  bool ok = with_deadline([&](GCancellable* cancel) {
    GError* err = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tolvex: key of the stored sign-in",
                                                 b64.c_str(), cancel, &err, "purpose", kPurpose, nullptr);
    if (err) g_error_free(err);
    return stored == TRUE;
  });
  sodium_memzero(b64.data(), b64.size());
  return ok;
}

#endif

std::mutex g_key_m;
std::optional<std::string> g_key;  // once read or made, the key stays for the run
bool g_no_store = false;           // no Secret Service answered: not asked again this run

// The per-user key; with `create`, made and stored when the Secret Service has none. None when
// no Secret Service answers (or it would not keep a new key).
std::optional<std::string> user_key(bool create) {
  std::lock_guard l(g_key_m);
  if (g_key) return g_key;
  if (g_no_store) return std::nullopt;
#ifdef ULO_HAVE_LIBSECRET
  auto found = lookup_key();
  if (found.key) {
    g_key = found.key;
    return g_key;
  }
  // A service that does not answer (or waits on an unlock prompt nobody answers) would hold
  // every later save for seconds: ask again at the next start.
  if (!found.service) g_no_store = true;
  if (!found.service || !create) return std::nullopt;
  ensure_sodium();
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  if (!store_key(key)) {
    g_no_store = true;
    return std::nullopt;
  }
  g_key = std::move(key);
  return g_key;
#else
  (void)create;
  return std::nullopt;
#endif
}

}  // namespace

bool is_sealed_form(std::string_view bytes) { return bytes.starts_with(kMark); }

std::string seal_with_key(std::string_view key, std::string_view plain) {
  ensure_sodium();
  std::string out(kMark);
  std::string nonce(kNonceBytes, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  out += nonce;
  std::string box(crypto_secretbox_MACBYTES + plain.size(), '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  out += box;
  return out;
}

std::optional<std::string> open_with_key(std::string_view key, std::string_view sealed) {
  ensure_sodium();
  if (key.size() != kKeyBytes || !is_sealed_form(sealed)) return std::nullopt;
  std::string_view rest = sealed.substr(kMark.size());
  if (rest.size() < kNonceBytes + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string_view nonce = rest.substr(0, kNonceBytes);
  std::string_view box = rest.substr(kNonceBytes);
  std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), reinterpret_cast<const unsigned char*>(box.data()),
                                 box.size(), reinterpret_cast<const unsigned char*>(nonce.data()),
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return plain;
}

ulo::Result<Protected> protect_secret(std::string_view plain) {
  auto key = user_key(true);
  if (!key) {
    static std::once_flag told;
    std::call_once(told, [] {
      ulo::log::info(ulo::log::kOidc, "no Secret Service answered; the stored sign-in is protected by its file's mode only");
    });
    return Protected{std::string(plain), false};
  }
  return Protected{seal_with_key(*key, plain), true};
}

std::optional<std::string> unprotect_secret(std::string_view bytes) {
  if (!is_sealed_form(bytes)) return std::nullopt;
  auto key = user_key(false);
  if (!key) return std::nullopt;
  return open_with_key(*key, bytes);
}

}  // namespace ulo::platform
