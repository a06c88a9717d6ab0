#pragma once
// Marks a saved file as downloaded from the Internet. On Linux the mark is the extended attribute
// "user.xdg.origin.url" (the freedesktop.org convention file managers read) holding the address
// the file came from; on Windows it is the ":Zone.Identifier" stream with zone 3.
#include <filesystem>
#include <string_view>

#include "runtime/error.hpp"

namespace ulo::platform {

inline constexpr std::string_view kOriginUrlAttribute = "user.xdg.origin.url";

// What came of marking one file.
enum class MarkOutcome {
  Marked,
  Unsupported,  // the file system keeps no extended attributes at all (ENOTSUP)
};

// Marks the open file `fd` (at `path`, named in errors) with `origin_url`. Any failure other than
// a file system without extended attributes is an error.
ulo::Result<MarkOutcome> mark_downloaded(const std::filesystem::path& path, int fd, std::string_view origin_url);

// The mark as it stands: the attribute's value, or an error (none set, no support).
ulo::Result<std::string> read_download_mark(const std::filesystem::path& path);

}  // namespace ulo::platform
