// The upload's limits, content types and outcome sentences.
#include "upload/rules.hpp"

#include <fmt/format.h>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib {

// Works backwards on the raw text. For "/a/b/./" the slash goes, then the component ".", then the
// next slash, and "b" is returned.
std::string upload_file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // Walk back over separators and "." components to the last plain name.
  std::size_t end = s.size();
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return {};
    std::size_t start = s.rfind('/', end - 1);
    // Without a separator the component starts at the first byte of the path.
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view comp(s.data() + start, end - start);
    if (comp == ".") {
      end = start;
      continue;
    }
    // What ".." names depends on the folders above it, so the text alone offers no file name.
    if (comp == "..") return {};
    return ulo::enc::valid_utf8(comp);
  }
}

// The order is kept, so that check_upload_limits names the first oversized file in the order of
// the list.
std::vector<UploadEntry> upload_name_sizes(const std::vector<FileToSend>& files) {
  std::vector<UploadEntry> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back({upload_file_name(f.path), f.size});
  return out;
}

std::optional<std::string> check_upload_limits(const std::vector<UploadEntry>& entries) {
  if (entries.size() > kMaxUploadFiles) return fmt::format("not sent: at most {} files at a time", kMaxUploadFiles);
  // An empty list passes here; workspace_upload deals with that case before it asks.
  if (entries.empty()) return std::nullopt;
  for (const auto& e : entries)
    if (e.size > kMaxUploadFileBytes) return fmt::format("not sent: {} is over 25 MB", e.name);
  // At most 20 entries of at most 25 MB each: the sum cannot overflow.
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  // A total of exactly 250 MB passes. Ten files of 25 MB reach it; eleven pass the check of each
  // file but come to 288,358,400 bytes and are refused here.
  if (total > kMaxUploadTotalBytes) return std::string("not sent: over 250 MB in total");
  return std::nullopt;
}

std::string_view mime_for_name(std::string_view name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  auto dot = name.rfind('.');
  // A dot at the very end leaves no extension: "notes." gets the default. A leading dot counts
  // like any other, so ".png" is "image/png", and "a.tar.gz" is looked up as "gz", which gets the
  // default.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kDefault;
  std::string ext(name.substr(dot + 1));
  // Lower-cased by hand, so the process locale has no influence and bytes outside ASCII stay as
  // they are.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},         {"gif", "image/gif"},
      {"webp", "image/webp"}, {"heic", "image/heic"}, {"pdf", "application/pdf"},   {"txt", "text/plain"},
      {"md", "text/plain"},   {"csv", "text/plain"},  {"json", "application/json"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},   {"mp4", "video/mp4"},   {"mov", "video/quicktime"},
  };
  // The returned view points at a string literal, so it stays valid after the call, unlike a view
  // into `ext`.
  for (const auto& r : kTable)
    if (r.ext == ext) return r.type;
  return kDefault;
}

std::string upload_error_message(std::optional<std::uint16_t> status) {
  // Must come first: the switch below reads the value of `status`.
  if (!status) return "upload failed: no connection to the server";
  switch (*status) {
    case 409:
      return "workspace has too much waiting, remove uploads or hire a worker";
    case 413:
      return "not sent: too large, max 25 MB per file and 20 files";
    default:
      return fmt::format("upload failed ({})", *status);
  }
}

std::string dropped_files_summary(const std::vector<Uploaded>& files, std::uint64_t skipped) {
  if (files.empty()) return "nothing sent: only folders and special files were dropped";
  std::string text;
  // One file and several differ only in the wording of the count.
  if (files.size() == 1) {
    text = fmt::format("1 file in workspace: {}", files[0].name);
  } else {
    std::string names;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i) names += ", ";
      names += files[i].name;
    }
    text = fmt::format("{} files in workspace: {}", files.size(), names);
  }
  // Added last, whichever wording was chosen: "1 file in workspace: a.pdf (2 skipped)".
  if (skipped > 0) text = fmt::format("{} ({} skipped)", text, skipped);
  return text;
}

}  // namespace ulo_lib
