#pragma once
// Task files in Downloads. The watch socket hands each complete "file" message to
// `save_task_file_job` on the blocking pool; the job saves it with `save_task_file` and logs the
// outcome (target "ulo_lib"); nothing is shown to the user.
//
//   save_task_file(downloads, "../../Documents/report.pdf", bytes)  // -> downloads/report.pdf
//
// The server's name is reduced to a bare safe name (last component only, control and invisible
// format characters dropped, <>:"|?* replaced, no leading dots, no trailing dots or blanks, at most
// 200 bytes, device names prefixed with "_", risky extensions given ".txt"), created exclusively
// without following links ("name (1).ext" up to "(999)" when taken), never executable, flushed to
// disk and marked as downloaded. A file system without extended attributes keeps the file without
// the mark (one warning); every other failure to write or mark deletes the new file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/download_mark.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

inline constexpr std::string_view kLeavesFolder = "a file name that leaves the folder";
inline constexpr std::string_view kThousandTaken = "a thousand files of that name are there";
inline constexpr unsigned kTaskFileAttempts = 1000;
inline constexpr std::size_t kTaskFileNameBytes = 200;

// The kind an error of save_task_file carries as its payload: std::errc::invalid_argument (a name
// that leaves the folder), std::errc::file_exists (a thousand names taken), or the system's code.
using TaskFileErrorKind = std::errc;

// The input's characters in order: control characters and invisible format characters dropped,
// each of <>:"|?* replaced by "_", everything else copied. Invalid UTF-8 reads as U+FFFD.
std::string clean_file_name(std::string_view name);

// The name of attempt `n` (0 = plain, 1..999 numbered) for the server's name.
std::string task_file_name(std::string_view server_name, unsigned n);

// What the tests change; the defaults are the real ones.
struct TaskFileOptions {
  // The address the mark names; the server's HTTP address when none.
  std::optional<std::string> origin_url;
  // Marks the open file; ulo::platform::mark_downloaded when empty.
  std::function<ulo::Result<ulo::platform::MarkOutcome>(const std::filesystem::path&, int fd, std::string_view url)>
      mark;
};

// Saves `content` in `folder`: the saved file's full path, or an error.
ulo::Result<std::filesystem::path> save_task_file(const std::filesystem::path& folder, std::string_view name,
                                                  std::span<const std::uint8_t> content,
                                                  const TaskFileOptions& options = {});

// The job for one "file" message (runs on the blocking pool): saves it when the folder lookup
// succeeded and logs the outcome.
void save_task_file_job(std::string name, std::vector<std::uint8_t> content, ulo::Result<std::filesystem::path> folder,
                        const TaskFileOptions& options = {});

}  // namespace ulo_lib
