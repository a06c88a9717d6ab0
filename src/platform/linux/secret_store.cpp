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
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef ULO_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "runtime/encoding.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"

namespace ulo::platform {

namespace {

constexpr std::string_view kMark(
    "\xFF"
    "ulo1",
    5);
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;

void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

// What the key store said: a key (or none yet), no Secret Service at all, or one that exists
// but is locked (or does not answer) for now.
enum class Store { Ready, Absent, Locked };
struct KeyLookup {
  Store store = Store::Absent;
  std::optional<std::string> key;
};

// The installed owners of the prompting calls, the one made last at the back. Never destroyed:
// it holds no thread, only where the owners are.
struct PromptOwners {
  std::mutex m;
  std::vector<ulo::rt::ThreadSet*> owners;
};
PromptOwners& prompt_owners() {
  static auto* o = new PromptOwners;
  return *o;
}

#ifdef ULO_HAVE_LIBSECRET

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.tolvex.ulo.SealingKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kPurpose = "refresh-token";

// Runs a libsecret call with a cancellable that fires after a few seconds: a Secret Service that
// hangs must not hold the sign-in. Never for a call that may prompt (see run_prompting).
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

// Whether a Secret Service exists on the session bus: its name is owned or can be activated.
// No session bus means none.
bool secret_service_exists() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  auto has = [&](const char* method) -> bool {
    GError* e = nullptr;
    GVariant* args =
        std::strcmp(method, "NameHasOwner") == 0 ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
    if (!r) {
      if (e) g_error_free(e);
      return false;
    }
    bool found = false;
    if (std::strcmp(method, "NameHasOwner") == 0) {
      gboolean owned = FALSE;
      g_variant_get(r, "(b)", &owned);
      found = owned == TRUE;
    } else {
      GVariantIter* names = nullptr;
      g_variant_get(r, "(as)", &names);
      const gchar* name = nullptr;
      while (g_variant_iter_next(names, "&s", &name))
        if (std::strcmp(name, "org.freedesktop.secrets") == 0) found = true;
      g_variant_iter_free(names);
    }
    g_variant_unref(r);
    return found;
  };
  bool exists = has("NameHasOwner") || has("ListActivatableNames");
  g_object_unref(bus);
  return exists;
}

// Calls that may put a prompt in front of the user (an unlock, and a store that creates the
// default keyring) run on a thread of their own (the installed KeyPromptOwner's, which joins it
// at the program's end) and are never cancelled: cancelling dismisses
// the prompt and drops what the user typed. The caller waits kAnswerWait; a user who takes
// longer finds the caller gone, but the answer still takes effect and a later call finds the
// keyring open. While one such call runs no second one starts (no stacked prompts), and once a
// finished one failed (the user turned the prompt down) none is shown again this run: the
// keyring is only looked at.
constexpr auto kAnswerWait = std::chrono::seconds(5);
struct PromptCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};
struct Prompts {
  std::mutex m;
  std::shared_ptr<PromptCall> running;
  bool turned_down = false;
};
Prompts& prompts() {
  static auto* p = new Prompts;  // leaked: a call may still run while the process ends
  return *p;
}
bool prompts_turned_down() {
  auto& p = prompts();
  std::lock_guard l(p.m);
  return p.turned_down;
}
enum class Started { OnOwner, NoOwner, Failed };
template <class F>
Started start_prompting(F& body) {
  auto& o = prompt_owners();
  std::lock_guard l(o.m);  // an owner ends only once it is no longer listed
  if (o.owners.empty()) return Started::NoOwner;
  try {
    o.owners.back()->start([body](std::stop_token) mutable { body(); });  // never cut short
    return Started::OnOwner;
  } catch (const std::system_error& e) {
    ulo::log::warn(ulo::log::kOidc, "the key store is not asked: {}", e.what());
    return Started::Failed;
  }
}
// True when `op` finished within the wait and succeeded; false while it still runs (or another
// one does), when it failed, or after a prompt was turned down.
bool run_prompting(std::function<bool()> op) {
  auto& p = prompts();
  auto call = std::make_shared<PromptCall>();
  {
    std::lock_guard l(p.m);
    if (p.turned_down) return false;
    if (p.running) {
      std::lock_guard c(p.running->m);
      if (!p.running->done) return false;
    }
    p.running = call;
  }
  auto body = [call, op = std::move(op)] {
    bool ok = op();
    // Turned down before done: a call that finds this one done must not prompt again.
    if (!ok) {
      auto& ps = prompts();
      std::lock_guard l(ps.m);
      ps.turned_down = true;
    }
    {
      std::lock_guard l(call->m);
      call->done = true;
      call->ok = ok;
    }
    call->cv.notify_all();
  };
  switch (start_prompting(body)) {
    case Started::OnOwner:
      break;
    case Started::NoOwner:
      body();  // the caller's own call: it waits for the answer
      break;
    case Started::Failed: {
      // Not asked: a later call may try again.
      std::lock_guard c(call->m);
      call->done = true;
      return false;
    }
  }
  std::unique_lock l(call->m);
  call->cv.wait_for(l, kAnswerWait, [&] { return call->done; });
  return call->done && call->ok;
}

// The service and its default collection (none when the keyring has none yet); `answered` false
// when the service did not answer or failed. Released by its destructor.
struct DefaultCollection {
  SecretService* service = nullptr;
  SecretCollection* coll = nullptr;
  bool answered = false;
  explicit DefaultCollection(GCancellable* cancel) {
    GError* err = nullptr;
    service = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &err);
    if (!service) {
      if (err) g_error_free(err);
      return;
    }
    coll = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err);
    if (err) {
      g_error_free(err);
      return;
    }
    answered = true;
  }
  ~DefaultCollection() {
    if (coll) g_object_unref(coll);
    if (service) g_object_unref(service);
  }
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;
  // No default collection yet counts as open: storing the key makes one.
  bool locked() const { return coll && secret_collection_get_locked(coll); }
};

// The default collection unlocked, asking the service (and so the user) when it is locked.
// False while it stays locked or the service does not answer.
bool unlock_default_collection() {
  // Whether the service answers at all, and whether the keyring is locked, is asked under a
  // deadline; only the unlock itself waits for the user.
  enum class State { Open, Locked, Silent };
  const bool may_ask = !prompts_turned_down();
  auto state = with_deadline([](GCancellable* cancel) {
    DefaultCollection d(cancel);
    if (!d.answered) return State::Silent;
    return d.locked() ? State::Locked : State::Open;
  });
  if (state != State::Locked) return state == State::Open;
  if (!may_ask) return false;
  return run_prompting([] {
    DefaultCollection d(nullptr);
    if (!d.answered) return false;
    if (!d.locked()) return true;
    GList* objects = g_list_append(nullptr, d.coll);
    GList* unlocked = nullptr;
    GError* err = nullptr;
    secret_service_unlock_sync(d.service, objects, nullptr, &unlocked, &err);
    if (err) g_error_free(err);
    const bool ok = g_list_length(unlocked) > 0 && !d.locked();
    g_list_free_full(unlocked, g_object_unref);
    g_list_free(objects);
    return ok;
  });
}

KeyLookup lookup_key() {
  if (!secret_service_exists()) return KeyLookup{Store::Absent, std::nullopt};
  if (!unlock_default_collection()) return KeyLookup{Store::Locked, std::nullopt};
  return with_deadline([](GCancellable* cancel) {
    KeyLookup out;
    GError* err = nullptr;
    gchar* text = secret_password_lookup_sync(key_schema(), cancel, &err, "purpose", kPurpose, nullptr);
    if (err) {
      // The service exists: a failure here is a locked item or a service that did not answer.
      g_error_free(err);
      out.store = Store::Locked;
      return out;
    }
    out.store = Store::Ready;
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
  // Shared with the call's thread, which may outlive this one (a prompt still up).
  auto b64 = std::shared_ptr<std::string>(
      new std::string(sodium_base64_encoded_len(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0'), [](std::string* t) {
        sodium_memzero(t->data(), t->size());
        delete t;
      });
  sodium_bin2base64(b64->data(), b64->size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64->resize(std::strlen(b64->c_str()));
  // Storing into a keyring that does not exist yet asks the user to make one.
  return run_prompting([b64] {
    GError* err = nullptr;
    gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tolvex: key of the stored sign-in",
                                   b64->c_str(), nullptr, &err, "purpose", kPurpose, nullptr);
    if (err) g_error_free(err);
    return stored == TRUE;
  });
}

#endif

std::mutex g_key_m;
std::optional<std::string> g_key;  // once read or made, the key stays for the run
bool g_no_store = false;           // no Secret Service exists: not asked again this run

// The per-user key; with `create`, made and stored when the Secret Service has none. Absent when
// no Secret Service exists; Locked while one exists but is locked, does not answer or would not
// keep a new key (asked again at the next call).
KeyLookup user_key(bool create) {
  std::lock_guard l(g_key_m);
  if (g_key) return KeyLookup{Store::Ready, g_key};
  if (g_no_store) return KeyLookup{Store::Absent, std::nullopt};
#ifdef ULO_HAVE_LIBSECRET
  auto found = lookup_key();
  if (found.key) {
    g_key = found.key;
    return found;
  }
  if (found.store == Store::Absent) g_no_store = true;
  if (found.store != Store::Ready || !create) return found;
  ensure_sodium();
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  if (!store_key(key)) return KeyLookup{Store::Locked, std::nullopt};
  g_key = std::move(key);
  return KeyLookup{Store::Ready, g_key};
#else
  (void)create;
  g_no_store = true;
  return KeyLookup{Store::Absent, std::nullopt};
#endif
}

}  // namespace

KeyPromptOwner::KeyPromptOwner(std::chrono::milliseconds end_bound)
    : threads_(std::make_unique<ulo::rt::ThreadSet>(end_bound)) {
  auto& o = prompt_owners();
  std::lock_guard l(o.m);
  o.owners.push_back(threads_.get());
}

KeyPromptOwner::~KeyPromptOwner() {
  {
    auto& o = prompt_owners();
    std::lock_guard l(o.m);
    std::erase(o.owners, threads_.get());
  }
  // The set's end: its calls ignore the stop, so this only waits for them, within the bound.
  threads_.reset();
}

bool is_sealed_form(std::string_view bytes) { return bytes.starts_with(kMark); }

std::string seal_with_key(std::string_view key, std::string_view plain) {
  ensure_sodium();
  std::string out(kMark);
  std::string nonce(kNonceBytes, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  out += nonce;
  std::string box(crypto_secretbox_MACBYTES + plain.size(), '\0');
  crypto_secretbox_easy(
      reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(nonce.data()), reinterpret_cast<const unsigned char*>(key.data()));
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
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                 reinterpret_cast<const unsigned char*>(nonce.data()),
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return plain;
}

ulo::Result<Protected> protect_secret(std::string_view plain) {
  auto found = user_key(true);
  if (found.store == Store::Absent) {
    static std::once_flag told;
    std::call_once(told, [] {
      ulo::log::info(ulo::log::kOidc,
                     "no Secret Service exists; the stored sign-in is protected by its file's mode only");
    });
    return Protected{std::string(plain), false};
  }
  if (!found.key)
    return ulo::Error("the Secret Service is locked or did not answer; the sign-in is kept in memory meanwhile");
  return Protected{seal_with_key(*found.key, plain), true};
}

Unprotected open_secret(std::string_view bytes) {
  if (!is_sealed_form(bytes)) return {};
  auto found = user_key(false);
  if (!found.key) return Unprotected{std::nullopt, found.store == Store::Locked};
  return Unprotected{open_with_key(*found.key, bytes), false};
}

std::optional<std::string> unprotect_secret(std::string_view bytes) { return open_secret(bytes).plain; }

}  // namespace ulo::platform
