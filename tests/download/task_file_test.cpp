// Task files: the name rules, saving without overwriting, the download mark and the job's lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <fstream>

#include "download/task_file.hpp"
#include "runtime/log.hpp"

namespace {

using namespace ulo_lib;
namespace fs = std::filesystem;
using ulo::platform::MarkOutcome;

// A temporary folder on a file system that keeps user extended attributes when one can be found
// (/tmp, else the build folder); `xattrs` says whether it does.
struct Downloads {
  // The folder is empty once the constructor ends, since the probe file is removed, so `names()`
  // lists only what a test put there.
  fs::path path;
  bool xattrs = false;
  // Each root gets a fresh folder and a probe file; the first that accepts a user attribute is
  // kept. A root that refuses has its folder removed before the next is tried.
  Downloads() {
    std::vector<std::string> roots = {"/tmp"};
    if (const char* b = std::getenv("ULO_BUILD_DIR")) roots.push_back(b);
    for (const auto& root : roots) {
      // `mkdtemp` fills in the X's in place, so the template has to be a writable string of its
      // own for each root.
      std::string tmpl = root + "/ulo-downloads-XXXXXX";
      if (!::mkdtemp(tmpl.data())) continue;
      path = tmpl;
      auto probe = path / ".probe";
      { std::ofstream(probe) << ""; }
      // Only a real write tells whether the file system takes user attributes, so one byte is set
      // on a regular file.
      xattrs = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
      fs::remove(probe);
      if (xattrs) return;
      fs::remove_all(path);
    }
    // No root kept attributes: a plain folder still serves the tests that pass their own `mark`,
    // while `xattrs` stays false for those that need the real one.
    std::string tmpl = "/tmp/ulo-downloads-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~Downloads() { fs::remove_all(path); }
  // Sorted, because directory iteration gives no fixed order and the tests compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TaskFileOptions origin(std::string url = "https://tolvex.example") {
  TaskFileOptions o;
  o.origin_url = std::move(url);
  return o;
}

// Control and invisible formatting characters vanish, while each reserved character becomes one
// underscore: in the sixth row `>:"` turns into three. A byte that is not valid UTF-8 becomes
// U+FFFD. Literals are split after a hex escape because a following `b` would be read as another
// hex digit.
TEST(TaskFileNames, Cleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x\ty.txt", "xy.txt"},
      {"a\x01\x1F\x7F"
       "b",
       "ab"},
      {"photo\u202Egpj.exe", "photogpj.exe"},
      {"soft\u00ADhyphen\u200B\uFEFF", "softhyphen"},
      {"c\u0085\u009Fd", "cd"},
      {"<a>:\"b\"|c?*", "_a___b__c__"},
      {"ok é 東京.pdf", "ok é 東京.pdf"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

// `n` is the number tried for a taken name, 0 meaning none. It goes before the last extension, and
// the added `.txt` comes after both: `setup.exe` with 1 gives `setup (1).exe.txt`. Unnumbered
// names stop at 200 bytes: 300 letters plus `.pdf` keep 196 letters and the 4-byte extension, but
// the 18-byte extension is given up for 200 letters.
TEST(TaskFileNames, Table) {
  struct Case {
    std::string in;
    unsigned n;
    std::string out;
  } cases[] = {
      {"../../Documents/report.pdf", 0, "report.pdf"},
      {"C:\\Temp\\plan: draft?.txt", 0, "plan_ draft_.txt"},
      {"/etc/passwd", 0, "passwd"},
      {"dir/", 0, "file"},
      {"dir/", 1, "file (1)"},
      {"", 0, "file"},
      {"...", 1, "file (1)"},
      {"  ..hidden.txt. . ", 0, "hidden.txt"},
      {".config", 0, "config"},
      {". x", 0, " x"},
      {"x\ty.txt", 0, "xy.txt"},
      {"photo\u202Egpj.exe", 0, "photogpj.exe.txt"},
      {"con.txt", 0, "_con.txt"},
      {"Com7", 0, "_Com7"},
      {"CON.tar.gz", 0, "_CON.tar.gz"},
      {"lpt9", 0, "_lpt9"},
      {"com0.txt", 0, "com0.txt"},
      {"lpt10.txt", 0, "lpt10.txt"},
      {"console.txt", 0, "console.txt"},
      {"setup.EXE", 0, "setup.EXE.txt"},
      {"setup.exe", 1, "setup (1).exe.txt"},
      {"notes.exe.pdf", 0, "notes.exe.pdf"},
      {"run.sh", 0, "run.sh.txt"},
      {"App.AppImage", 0, "App.AppImage.txt"},
      {"my.desktop", 0, "my.desktop.txt"},
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"Q3.2 plan", 1, "Q3 (1).2 plan"},
      {"README", 1, "README (1)"},
      {std::string(300, 'a') + ".pdf", 0, std::string(196, 'a') + ".pdf"},
      {std::string(250, 'a') + ".verylongextension", 0, std::string(200, 'a')},
      {std::string(199, 'a') +
           [] {
             std::string e;
             // Each é is two bytes, so a cut at 200 would fall inside the first one, after 199
             // letters; the whole character goes instead.
             for (int i = 0; i < 10; ++i) e += "é";
             return e;
           }(),
       0, std::string(199, 'a')},
      {std::string(198, 'a') + ". " + std::string(20, 'b'), 0, std::string(198, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(task_file_name(c.in, c.n), c.out) << c.in << " #" << c.n;
  // Whatever comes in, the name stays bare and bounded.
  for (const std::string& in :
       std::vector<std::string>{"../", "/", "\\\\server\\share\\..", "a/../..", std::string(1000, '/')}) {
    // 999 is the highest number a save tries, so the bound is checked with the longest suffix.
    auto name = task_file_name(in, 999);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, "..");
    EXPECT_LE(name.size(), 211u);
  }
}

TEST(TaskFiles, SavesMarksAndNeverOverwrites) {
  Downloads dl;
  if (!dl.xattrs) GTEST_SKIP() << "no file system here keeps user extended attributes";
  auto first = save_task_file(dl.path, "../../Documents/report.pdf", bytes("one"), origin());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, dl.path / "report.pdf");
  EXPECT_EQ(read(*first), "one");
  auto mark = ulo::platform::read_download_mark(*first);
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_EQ(*mark, "https://tolvex.example");
  char value[64] = {0};
  // The call returns the value's length without a terminator: the origin has 22 characters.
  EXPECT_EQ(::getxattr(first->c_str(), "user.xdg.origin.url", value, sizeof value), 22);

  // The name is taken now, so the save moves on to number 1 and the first file keeps its content.
  auto second = save_task_file(dl.path, "report.pdf", bytes("two"), origin());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "report (1).pdf");
  EXPECT_EQ(read(*first), "one");

  // A link in the way counts as taken and is never followed.
  fs::create_symlink(dl.path / "target.txt", dl.path / "x.txt");
  // The link's target does not exist, so a check that follows links would call the name free, and
  // writing through it would create `target.txt`.
  auto third = save_task_file(dl.path, "x.txt", bytes("three"), origin());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->filename(), "x (1).txt");
  EXPECT_FALSE(fs::exists(dl.path / "target.txt"));

  // Never executable, an empty content still marked.
  auto script = save_task_file(dl.path, "run.sh", {}, origin());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->filename(), "run.sh.txt");
  struct stat st {};
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  // 0111 covers the execute bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(ulo::platform::read_download_mark(*script));
}

TEST(TaskFiles, AThousandTakenNamesWriteNothing) {
  Downloads dl;
  { std::ofstream(dl.path / "x.txt") << ""; }
  // With the plain `x.txt` this takes numbers 0 to 999, every name a save may try.
  for (int i = 1; i <= 999; ++i) std::ofstream(dl.path / ("x (" + std::to_string(i) + ").txt")) << "";
  TaskFileOptions o = origin();
  o.mark = [](const fs::path&, int, std::string_view) -> ulo::Result<MarkOutcome> { return MarkOutcome::Marked; };
  auto got = save_task_file(dl.path, "x.txt", bytes("new"), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "a thousand files of that name are there");
  // The payload lets a caller tell the kind of failure without parsing the message.
  ASSERT_TRUE(got.error().payload<TaskFileErrorKind>());
  EXPECT_EQ(*got.error().payload<TaskFileErrorKind>(), std::errc::file_exists);
  EXPECT_EQ(dl.names().size(), 1000u);
}

TEST(TaskFiles, MarkFailures) {
  Downloads dl;
  // No extended attributes at all: the file stays, one warning.
  {
    TaskFileOptions o = origin();
    o.mark = [](const fs::path&, int, std::string_view) -> ulo::Result<MarkOutcome> {
      return MarkOutcome::Unsupported;
    };
    ulo::log::Capture cap;
    auto got = save_task_file(dl.path, "kept.txt", bytes("k"), o);
    ASSERT_TRUE(got);
    EXPECT_EQ(read(*got), "k");
    std::size_t warns = 0;
    // Counted by level and target, so a warning logged elsewhere does not disturb the count.
    for (auto& l : cap.lines())
      if (l.level == ulo::log::Level::Warn && l.target == "ulo_lib") ++warns;
    EXPECT_EQ(warns, 1u);
    EXPECT_TRUE(cap.contains("a task's file kept without its download mark: " + got->string()));
  }
  // Any other failure deletes the new file.
  {
    TaskFileOptions o = origin();
    o.mark = [](const fs::path&, int, std::string_view) -> ulo::Result<MarkOutcome> {
      return ulo::Error("marking: Input/output error");
    };
    auto got = save_task_file(dl.path, "lost.txt", bytes("l"), o);
    ASSERT_FALSE(got);
    // The mark's own error reaches the caller unchanged.
    EXPECT_EQ(got.error().message(), "marking: Input/output error");
    EXPECT_FALSE(fs::exists(dl.path / "lost.txt"));
  }
  // Both cases share the folder, so this also shows that the failed save left nothing under
  // another name.
  EXPECT_EQ(dl.names(), (std::vector<std::string>{"kept.txt"}));
}

TEST(TaskFiles, AMissingFolderIsNotMade) {
  Downloads dl;
  auto got = save_task_file(dl.path / "missing", "a.txt", bytes("a"), origin());
  ASSERT_FALSE(got);
  // Searched for as a part, because the message also names the path it was creating.
  EXPECT_NE(got.error().message().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(dl.path / "missing"));
}

// The job's outcome is checked through the log alone, so the capture has to be in place before the
// first call.
TEST(TaskFileJob, LogsItsOutcome) {
  Downloads dl;
  TaskFileOptions o = origin();
  o.mark = [](const fs::path&, int, std::string_view) -> ulo::Result<MarkOutcome> { return MarkOutcome::Marked; };
  ulo::log::Capture cap;
  save_task_file_job("r.txt", bytes("abc"), dl.path, o);
  EXPECT_TRUE(cap.contains("a task's file saved: " + (dl.path / "r.txt").string() + " (3 bytes)"));
  // The folder comes as a result, so a failed lookup is handed in as it is and the job logs its
  // reason without saving.
  save_task_file_job("r.txt", bytes("abc"), ulo::Error("no home folder"), o);
  EXPECT_TRUE(cap.contains("no Downloads folder for a task's file: no home folder"));
  save_task_file_job("r.txt", bytes("abc"), dl.path / "missing", o);
  EXPECT_TRUE(cap.contains("a task's file could not be saved in Downloads: creating " +
                           (dl.path / "missing" / "r.txt").string() + ": No such file or directory"));
  // Neither failed job left a file behind.
  EXPECT_EQ(dl.names(), (std::vector<std::string>{"r.txt"}));
}

}  // namespace
