/*
 * Exercises write_file_atomic on a real file system, through what it leaves on disk and the result
 * it returns. The fixture gives each test a fresh temporary folder and removes it afterwards.
 * Tests plant the earlier state with plain streams, call the writer, then compare content,
 * permission bits and the folder's complete list of names. That list is what exposes a leftover
 * temporary file, on success as well as on failure.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace {

class WriteFileAtomic : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ulo-files-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so dir_ can only be taken from it after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so sorting makes the list comparable with an expected
    // one.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits, so a regular file compares equal to a plain 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(WriteFileAtomic, WritesTheWholeFileWithItsModeAndLeavesNothingBeside) {
  struct Row {
    const char* what;
    bool existed;
    mode_t mode;
    std::string bytes;
  };
  // The length 3 in the last row keeps the bytes from the zero on; the bare literal would give
  // just "a".
  const Row rows[] = {
      {"a new file", false, 0600, "first"},
      {"a file replaced", true, 0600, "second, longer than what it replaces"},
      {"another mode", true, 0644, "third"},
      {"no bytes", true, 0600, ""},
      {"bytes with a zero", false, 0600, std::string("a\0b", 3)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path p = dir_ / "settings";
    fs::remove(p);
    // The old text is longer than most rows' bytes, so a write without truncation would leave its
    // tail behind.
    if (r.existed) put(p, "what was there before, and more of it");
    ASSERT_TRUE(ulo::platform::write_file_atomic(p, r.bytes, r.mode));
    EXPECT_EQ(get(p), r.bytes);
    EXPECT_EQ(mode_of(p), r.mode);
    EXPECT_EQ(names(), std::vector<std::string>{"settings"});
  }
}

// A reader that had the old file open keeps reading the old bytes whole: the new file comes in by
// a rename, never by writing over the old one in place.
TEST_F(WriteFileAtomic, AReaderOfTheOldFileKeepsItsBytes) {
  const fs::path p = dir_ / "token";
  put(p, "old bytes");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ulo::platform::write_file_atomic(p, "new"));
  char buf[32] = {};
  // This reads through the descriptor opened before the write, which still refers to the replaced
  // file.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old bytes");
  EXPECT_EQ(get(p), "new");
}

TEST_F(WriteFileAtomic, AFailureLeavesThePathAsItWasAndNoNewFile) {
  // A folder where the file should be: the rename cannot replace it.
  const fs::path in_the_way = dir_ / "token";
  fs::create_directory(in_the_way);
  put(in_the_way / "inside", "kept");
  auto r = ulo::platform::write_file_atomic(in_the_way, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("renaming the new file to ")) << r.error().message();
  EXPECT_EQ(get(in_the_way / "inside"), "kept");
  // The failure comes at the rename, after the temporary file was made, so this shows it was
  // removed again.
  EXPECT_EQ(names(), std::vector<std::string>{"token"});

  // No folder to write in.
  auto missing = ulo::platform::write_file_atomic(dir_ / "gone" / "token", "new");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("creating a temporary file in ")) << missing.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

}  // namespace
