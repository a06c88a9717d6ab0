#pragma once
// Inside the account code: the stored refresh token split into the step that may wait (sealing
// with the key store's key) and the quick file steps, so that the file can be written and removed
// under the Session's install lock.
#include <filesystem>
#include <optional>
#include <string>

#include "lib/base/refresh_token.hpp"
#include "platform/secret_store.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

// Writes an already sealed (or plain) token: the folder made (0700), a temporary file (0600)
// written and renamed over the old one. A failed sealing or write logs the save warning and
// gives false.
bool write_sealed_refresh_token(const std::filesystem::path& path, ulo::Result<ulo::platform::Protected> sealed);

// The reading steps (`read_token_bytes`, `decode_token_bytes`) are in lib/base/refresh_token.hpp.

}  // namespace ulo_lib
