/*
 * Replaces a file's contents in one step: the bytes go to a temporary file in the target's own
 * folder, which is renamed over the target once written and synced. A failure up to and including
 * the rename removes the temporary file and leaves the target as it was.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <fmt/std.h>

namespace ulo::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // A short write only advances `off`: 100 bytes taken as 60 and then 40 need two rounds.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path dir = path.parent_path();
  std::string tmpl = (dir / (path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno_error(fmt::format("creating a temporary file in {}", dir));
  auto fail = [&](std::string_view what) {
    // The error is built first, since close and unlink may overwrite errno.
    auto e = errno_error(what);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // Unlike a mode given at creation, this one is not narrowed by the umask.
  if (::fchmod(fd, mode) != 0) return fail("setting the file's mode");
  if (!write_all(fd, bytes)) return fail(fmt::format("writing {}", tmpl));
  if (::fsync(fd) != 0) return fail(fmt::format("syncing {}", tmpl));
  // From here on `fail` no longer fits: it would close the descriptor a second time.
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
  // The rename itself lasts only once the folder is on the disk too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace ulo::platform
