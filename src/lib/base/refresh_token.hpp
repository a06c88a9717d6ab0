#pragma once
// Reading the stored refresh token: "refresh-token" in the application's folder, sealed for the
// user (or plain text where no Secret Service exists). The account code writes and removes it
// (lib/session); the analytics start-up only asks whether one is there, so the reading sits here,
// below both. Nothing here logs, and the token's content never reaches a log.
#include <filesystem>
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace ulo_lib {

// None when the application's folder cannot be resolved.
std::optional<std::filesystem::path> refresh_token_path(AppHandle& app);
// The stored token (sealed or plain), trimmed; none when missing, unreadable, empty or not
// text. Never logs.
std::optional<std::string> read_refresh_token(const std::filesystem::path& path);
// The same, saying also when a sealed file could not be opened because the Secret Service is
// locked (or did not answer): the token is there, only not readable yet.
struct StoredToken {
  std::optional<std::string> token;
  bool locked = false;
};
StoredToken read_stored_token(const std::filesystem::path& path);

// The two steps of the reading, for the account code's sign-out, which takes the file's bytes
// under its lock and opens them afterwards.
// The file's bytes; none when missing or unreadable.
std::optional<std::string> read_token_bytes(const std::filesystem::path& path);
// Unseals (or takes as plain text), checks UTF-8 and trims; none when nothing usable is left.
std::optional<std::string> decode_token_bytes(const std::string& bytes);

}  // namespace ulo_lib
