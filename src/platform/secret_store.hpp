#pragma once
// Keeping a small secret (the refresh token) for the current user only.
//
// On Windows this is the user-scope data protection API. On Linux the secret is sealed with
// libsodium's secretbox under a per-user key that the desktop's Secret Service keeps (libsecret);
// where no Secret Service exists, the secret stays plain text and only the file's mode (0600 in
// a 0700 folder) protects it. A locked Secret Service is never taken for a missing one.
//
// The sealed form starts with a byte that never begins valid UTF-8, so a reader can tell it from a
// plain text file, and a sealed file whose key is gone never passes for a token.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace ulo::rt {
class ThreadSet;
}  // namespace ulo::rt

namespace ulo::platform {

// The owner of the key store's calls that may show a prompt: they run on threads of its own and
// are never cancelled (a cancel dismisses the prompt and drops what the user typed). The program
// makes one at its start and keeps it until its end, which waits for a call still up at most
// `end_bound` (as long as a caller waits for an answer); a call still up after that is let go and
// ends with the process. While none is installed, such a call runs on the caller's thread, which
// then waits for the answer. The one made last is the one in use.
class KeyPromptOwner {
public:
  static constexpr std::chrono::milliseconds kEndBound{5000};
  explicit KeyPromptOwner(std::chrono::milliseconds end_bound = kEndBound);
  ~KeyPromptOwner();
  KeyPromptOwner(const KeyPromptOwner&) = delete;
  KeyPromptOwner& operator=(const KeyPromptOwner&) = delete;

private:
  std::unique_ptr<ulo::rt::ThreadSet> threads_;
};

struct Protected {
  std::string bytes;    // what to write to the file
  bool sealed = false;  // false: plain text (no key store answered)
};

// Seals `plain` for the current user; plain text only where no Secret Service exists at all.
// A Secret Service that exists but is locked is asked to unlock, and one without a keyring to
// make one (a prompt, waited for 5 s; a later answer still counts, and no second prompt is shown
// while one is up, nor after one was turned down); while it stays locked (or does not answer)
// this fails, and the caller keeps the secret in memory: it is never written in clear then.
ulo::Result<Protected> protect_secret(std::string_view plain);

// Opens a sealed secret; none when the bytes are not in the sealed form or cannot be opened (no
// key, another key, damaged, or the key store is locked). The caller then takes the bytes as
// plain text.
std::optional<std::string> unprotect_secret(std::string_view bytes);

// `unprotect_secret` that also says why a sealed secret did not open: `locked` when the key store
// exists but is locked or did not answer, so the secret may well open later.
struct Unprotected {
  std::optional<std::string> plain;
  bool locked = false;
};
Unprotected open_secret(std::string_view bytes);

// True when the bytes carry the sealed form's mark.
bool is_sealed_form(std::string_view bytes);

// The sealed form under a given 32-byte key (the key store's key in production; tests give one).
std::string seal_with_key(std::string_view key, std::string_view plain);
std::optional<std::string> open_with_key(std::string_view key, std::string_view sealed);

}  // namespace ulo::platform
