// The download mark on Linux: the user.xdg.origin.url extended attribute.
#include "platform/download_mark.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/xattr.h>

#include <fmt/format.h>

namespace ulo::platform {

// Sets the attribute through the open `fd`; `path` serves only the error text. Flags of 0 create
// the attribute or replace an earlier one.
ulo::Result<MarkOutcome> mark_downloaded(const std::filesystem::path& path, int fd, std::string_view origin_url) {
  std::string name(kOriginUrlAttribute);
  if (::fsetxattr(fd, name.c_str(), origin_url.data(), origin_url.size(), 0) == 0) return MarkOutcome::Marked;
  int err = errno;
  if (err == ENOTSUP) return MarkOutcome::Unsupported;
  return ulo::Error(fmt::format("marking {} as downloaded: {}", path.string(), std::strerror(err)));
}

ulo::Result<std::string> read_download_mark(const std::filesystem::path& path) {
  std::string name(kOriginUrlAttribute);
  // A null buffer of size 0 asks only for the value's length. The `l` form reads a symbolic link
  // itself, not its target.
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (n < 0) return ulo::Error(fmt::format("reading the mark of {}: {}", path.string(), std::strerror(errno)));
  std::string value(std::size_t(n), '\0');
  n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (n < 0) return ulo::Error(fmt::format("reading the mark of {}: {}", path.string(), std::strerror(errno)));
  // The value may have shrunk between the calls: 40 bytes measured but 25 read leaves 25.
  value.resize(std::size_t(n));
  return value;
}

}  // namespace ulo::platform
