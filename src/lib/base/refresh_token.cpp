/*
 * Finds the token file, reads its bytes and turns them into a trimmed text token. Reading and
 * decoding are separate steps that share one decoder, which also reports a locked store. The
 * callers that want just the token drop that flag.
 */
#include "lib/base/refresh_token.hpp"

#include <string_view>

#include "shell_model/settings_files.hpp"
#include "platform/secret_store.hpp"
#include "runtime/folders.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;

namespace {

StoredToken decode_stored(const std::string& bytes) {
  std::string text;
  auto opened = ulo::platform::open_secret(bytes);
  // Returns before the plain-text fallback, so sealed bytes are not mistaken for a token while the
  // store is locked.
  if (opened.locked) return StoredToken{std::nullopt, true};
  if (opened.plain) text = std::move(*opened.plain);
  else text = bytes;  // a plain file, written where no Secret Service exists (or by hand)
  if (!ulo::enc::is_valid_utf8(text)) return {};
  auto t = settings_files::trim_setting_text(text);
  // A file of nothing but whitespace counts as no token.
  if (t.empty()) return {};
  return StoredToken{std::string(t), false};
}

}  // namespace

std::optional<fs::path> refresh_token_path(AppHandle& app) {
  auto dir = app.app_dir();
  if (!dir) return std::nullopt;
  return *dir / "refresh-token";
}

// The error number is dropped, so a missing file and an unreadable one look the same to callers.
std::optional<std::string> read_token_bytes(const fs::path& path) {
  auto read = ulo::folders::read_whole_file(path);
  if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
  return std::nullopt;
}

std::optional<std::string> decode_token_bytes(const std::string& bytes) { return decode_stored(bytes).token; }

StoredToken read_stored_token(const fs::path& path) {
  auto bytes = read_token_bytes(path);
  if (!bytes) return {};
  return decode_stored(*bytes);
}

// A locked token gives none here too; use read_stored_token where that difference matters.
std::optional<std::string> read_refresh_token(const fs::path& path) { return read_stored_token(path).token; }

}  // namespace ulo_lib
