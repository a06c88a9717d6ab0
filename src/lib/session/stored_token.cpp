// Writing the stored refresh token: "refresh-token" in the application's folder, sealed for the
// user, mode 0600 in a 0700 folder, always replaced whole through a temporary file and a rename so
// a crash never leaves a torn token. Its content never reaches a log. (The reading is in
// lib/base/refresh_token.cpp.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/std.h>

#include "lib/session/session.hpp"
#include "lib/session/stored_token.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;
namespace log = ulo::log;

namespace {

ulo::Error errno_error(std::string_view what) { return ulo::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Writes all bytes to a descriptor.
bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The whole file replaced: a new 0600 file beside it, synced, renamed over it.
ulo::Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ulo::Error(fmt::format("making the folder {}: {}", dir, ec.message()));
  // The folder holds the sign-in: nobody else may list or enter it. (Best effort: a folder of
  // someone else's cannot be changed, and the file's own mode still holds.)
  ::chmod(dir.c_str(), 0700);

  std::string tmpl = (dir / (path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno_error(fmt::format("creating a temporary file in {}", dir));
  auto fail = [&](std::string_view what) {
    auto e = errno_error(what);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail("setting the file's mode");
  if (!write_all(fd, bytes)) return fail(fmt::format("writing {}", tmpl));
  if (::fsync(fd) != 0) return fail(fmt::format("syncing {}", tmpl));
  if (::close(fd) != 0) {
    auto e = errno_error(fmt::format("closing {}", tmpl));
    ::unlink(tmpl.c_str());
    return e;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    auto e = errno_error(fmt::format("renaming the new file to {}", path));
    ::unlink(tmpl.c_str());
    return e;
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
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
