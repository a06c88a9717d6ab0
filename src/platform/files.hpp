#pragma once
// Replacing a file whole, so that a crash or a reader never meets a torn mix of old and new.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "runtime/error.hpp"

namespace ulo::platform {

// Writes `bytes` to a new file beside `path` (created owner-only, then given `mode`; never
// inherited by a child process), flushes it to the disk, renames it over `path` and flushes the
// folder. The folder must exist. On failure `path` is as it was and the new file is gone; the
// error names the step with the system's reason: "creating a temporary file in {folder}",
// "setting the file's mode", "writing {new file}", "syncing {new file}", "closing {new file}" or
// "renaming the new file to {path}".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace ulo::platform
