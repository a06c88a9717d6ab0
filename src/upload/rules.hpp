#pragma once
// The workspace upload's rules and the sentences the user reads: pure functions, no state, no
// file or network access, no logging; none of them fails.
//
//   auto entries = upload_name_sizes(files);            // (path, size) -> (name, size)
//   if (auto no = check_upload_limits(entries)) return *no;   // "not sent: ..." refusals
//   mime_for_name("Photo.JPG")                          // "image/jpeg"
//   upload_error_message(413)                           // "not sent: too large, ..."
//   dropped_files_summary(answer.files, skipped)        // "2 files in workspace: a, b (1 skipped)"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upload/answer.hpp"

namespace ulo_lib {

// One file of an upload as the limits see it.
struct UploadEntry {
  std::string name;        // the path's final component as text; empty when it has none
  std::uint64_t size = 0;  // bytes, from the file's metadata
  friend bool operator==(const UploadEntry&, const UploadEntry&) = default;
};

// One regular file to send: its path and its size from the metadata read before sending.
struct FileToSend {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

inline constexpr std::size_t kMaxUploadFiles = 20;
inline constexpr std::uint64_t kMaxUploadFileBytes = 26214400;    // 25 MB (MB = 1,048,576 bytes)
inline constexpr std::uint64_t kMaxUploadTotalBytes = 262144000;  // 250 MB

// The final component of a path as text: its last plain name, trailing separators and "."
// components ignored; empty when the path ends in ".." or holds no plain name ("/", "."). Bytes
// that are not valid UTF-8 become U+FFFD.
std::string upload_file_name(const std::filesystem::path& path);

// One entry per file, in order: (upload_file_name of the path, the size unchanged).
std::vector<UploadEntry> upload_name_sizes(const std::vector<FileToSend>& files);

// None when the upload may go; else the refusal, the first that applies of: more than 20 entries,
// the first entry over 25 MB, a total over 250 MB.
std::optional<std::string> check_upload_limits(const std::vector<UploadEntry>& entries);

// The content type a file part declares, by the extension after the last "." (ASCII letters
// lower-cased); "application/octet-stream" for any other or none.
std::string_view mime_for_name(std::string_view name);

// Why an upload failed: for a status, or for no answer at all (none).
std::string upload_error_message(std::optional<std::uint16_t> status);

// The outcome line of a stored upload: the server's names and count, with the skipped count.
std::string dropped_files_summary(const std::vector<Uploaded>& files, std::uint64_t skipped);

}  // namespace ulo_lib
