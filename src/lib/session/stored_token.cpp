// Writing the stored refresh token: "refresh-token" in the application's folder, sealed for the
// user, mode 0600 in a 0700 folder, always replaced whole through a temporary file and a rename so
// a crash never leaves a torn token. Its content never reaches a log. (The reading is in
// lib/base/refresh_token.cpp.)
#include <fmt/format.h>
#include <fmt/std.h>

#include "lib/session/session.hpp"
#include "lib/session/stored_token.hpp"
#include "platform/files.hpp"
#include "platform/raw/files.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;
namespace log = ulo::log;

namespace {

// The whole file replaced, owner-only, in an owner-only folder.
ulo::Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ulo::Error(fmt::format("making the folder {}: {}", dir, ec.message()));
  // The folder holds the sign-in: nobody else may list or enter it. (Best effort: a folder of
  // someone else's cannot be changed, and the file's own mode still holds.)
  (void)ulo::platform::raw::set_mode(dir, 0700);
  return ulo::platform::write_file_atomic(path, bytes, 0600);
}

void warn_not_saved(const ulo::Error& e) {
  log::warn(log::kOidc, "could not save the refresh token ({}); this run will not stay signed in across a restart",
            e.message());
}

}  // namespace

bool write_sealed_refresh_token(const fs::path& path, ulo::Result<ulo::platform::Protected> sealed) {
  if (!sealed) {
    warn_not_saved(sealed.error());
    return false;
  }
  if (auto r = replace_file(path, sealed->bytes); !r) {
    warn_not_saved(r.error());
    return false;
  }
  return true;
}

bool save_refresh_token(const fs::path& path, const std::string& token) {
  return write_sealed_refresh_token(path, ulo::platform::protect_secret(token));
}

void remove_refresh_token(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace ulo_lib
