// The upload's limits, content types, names and outcome sentences.
#include <gtest/gtest.h>

#include "upload/rules.hpp"

namespace {

using namespace ulo_lib;

// 25 * 1024 * 1024 bytes, so the messages' MB means 1024 * 1024.
constexpr std::uint64_t MB25 = 26214400;

// Makes one entry for each size, named f0.bin, f1.bin and so on, so a row can be described by its
// sizes alone.
std::vector<UploadEntry> sized(std::vector<std::uint64_t> sizes) {
  std::vector<UploadEntry> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back({"f" + std::to_string(i) + ".bin", sizes[i]});
  return out;
}

// The rows fix the order of the checks: first the count, then each file in list order, then the
// total. All three limits are inclusive: 20 files, 25 MB and 250 MB pass, and one more file or
// byte is refused.
TEST(UploadLimits, Table) {
  struct Case {
    const char* what;
    std::vector<UploadEntry> entries;
    std::optional<std::string> expected;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"exactly 20", sized(std::vector<std::uint64_t>(20, 1)), std::nullopt},
      {"21 files", sized(std::vector<std::uint64_t>(21, 1)), "not sent: at most 20 files at a time"},
      {"21 files, one too large: the count decides",
       [] {
         auto e = sized(std::vector<std::uint64_t>(21, 1));
         // Breaks two limits at once, so the row shows which message wins.
         e[3].size = MB25 + 1;
         return e;
       }(),
       "not sent: at most 20 files at a time"},
      {"exactly 25 MB", {{"a.pdf", MB25}}, std::nullopt},
      {"one byte over 25 MB", {{"ok.txt", 5}, {"big.mov", MB25 + 1}}, "not sent: big.mov is over 25 MB"},
      {"two too large: the first named", {{"x", MB25 + 2}, {"y", MB25 + 1}}, "not sent: x is over 25 MB"},
      {"exactly 250 MB", sized(std::vector<std::uint64_t>(10, MB25)), std::nullopt},
      {"one byte over 250 MB",
       [] {
         // Ten files of 25 MB reach 250 MB exactly. The eleventh entry of one byte stays within
         // the count and the file limit, so only the total can refuse the list.
         auto e = sized(std::vector<std::uint64_t>(10, MB25));
         e.push_back({"one", 1});
         return e;
       }(),
       "not sent: over 250 MB in total"},
      {"the name with U+FFFD", {{"a\xEF\xBF\xBD.bin", MB25 + 1}}, "not sent: a\xEF\xBF\xBD.bin is over 25 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_upload_limits(c.entries), c.expected) << c.what;
}

// The text after the last dot decides, with ASCII letters compared without case:
// "report.final.PDF" is a PDF, and "archive.tar.gz" is looked up as "gz", which is not known. A
// name that is only ".png" still counts as having an extension. A trailing space is not trimmed,
// so "a.pdf " falls back to the general type.
TEST(UploadMime, Table) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"photo.Jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.HEIC", "image/heic"},
      {"report.final.PDF", "application/pdf"},
      {"a.txt", "text/plain"},
      {"a.md", "text/plain"},
      {"a.csv", "text/plain"},
      {"a.json", "application/json"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.mp4", "video/mp4"},
      {"a.MOV", "video/quicktime"},
      {".png", "image/png"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"a.pdf ", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a.p\xC3\x89"
       "f",
       "application/octet-stream"},  // an accented capital never folds
      {"a.\xEF\xBC\xB0"
       "DF",
       "application/octet-stream"},  // a fullwidth letter
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_name(c.name), c.type) << c.name;
}

// Only 409 and 413 have their own sentences here; other codes are quoted by number. Even 200 reads
// as a failure, because the upload accepts 201 alone. No status at all stands for a request that
// got no answer.
TEST(UploadErrorMessage, Table) {
  EXPECT_EQ(upload_error_message(409), "workspace has too much waiting, remove uploads or hire a worker");
  EXPECT_EQ(upload_error_message(413), "not sent: too large, max 25 MB per file and 20 files");
  EXPECT_EQ(upload_error_message(200), "upload failed (200)");
  EXPECT_EQ(upload_error_message(500), "upload failed (500)");
  EXPECT_EQ(upload_error_message(std::nullopt), "upload failed: no connection to the server");
}

// With nothing uploaded the sentence is the same for 0 and 3 skipped. Otherwise the skipped count
// appears only when it is above zero, and "file" turns plural from two.
TEST(DroppedFilesSummary, Table) {
  // Id, path and size are the same for each entry, since the summary is expected to depend on the
  // names alone.
  auto up = [](std::vector<std::string> names) {
    std::vector<Uploaded> out;
    for (auto& n : names) out.push_back({"id", n, "/p", 1});
    return out;
  };
  EXPECT_EQ(dropped_files_summary({}, 0), "nothing sent: only folders and special files were dropped");
  EXPECT_EQ(dropped_files_summary({}, 3), "nothing sent: only folders and special files were dropped");
  EXPECT_EQ(dropped_files_summary(up({"a.pdf"}), 0), "1 file in workspace: a.pdf");
  EXPECT_EQ(dropped_files_summary(up({"a.pdf"}), 1), "1 file in workspace: a.pdf (1 skipped)");
  EXPECT_EQ(dropped_files_summary(up({"a.pdf", "b.png", "c.txt"}), 2),
            "3 files in workspace: a.pdf, b.png, c.txt (2 skipped)");
  EXPECT_EQ(dropped_files_summary(up({"x", "y"}), 0), "2 files in workspace: x, y");
}

// Trailing slashes and "." components are dropped before the last component is taken, so
// "/tmp/dir/././/" gives "dir". A path ending in "..", the root and the empty path have no name.
// The byte FF is not valid UTF-8 and becomes U+FFFD, while the bytes around it stay.
TEST(UploadNames, FinalComponent) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/tmp/a/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/tmp/dir/", "dir"},
      {"/tmp/dir/.", "dir"},
      {"/tmp/dir/././/", "dir"},
      {"/tmp/..", ""},
      {"/", ""},
      {".", ""},
      {"", ""},
      {"/tmp/a\xFF"
       "b.txt",
       "a\xEF\xBF\xBD"
       "b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.path), c.name) << c.path;
  // Order and sizes are kept, and an empty file is an entry like the others.
  auto entries = upload_name_sizes({{"/x/one.bin", 7}, {"/y/two", 0}});
  EXPECT_EQ(entries, (std::vector<UploadEntry>{{"one.bin", 7}, {"two", 0}}));
}

}  // namespace
