/*
 * Works out the program's folders from HOME, the XDG variables and user-dirs.dirs, inside a
 * throwaway home folder. The functions ending in _path only resolve a location, while app_dir,
 * log_dir and downloads_dir also make the folder. The environment belongs to the whole process, so
 * the fixture saves it before a test and restores it after, and these tests cannot share a process
 * with threads that read it meanwhile.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/folders.hpp"

using namespace ulo;
namespace fs = std::filesystem;

namespace {

// A fresh home folder with the XDG variables cleared; everything is put back afterwards.
class FoldersEnv : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // The text is copied, since the pointer from getenv may not survive the unsetenv that
      // follows. An empty optional keeps an unset variable apart from one set to nothing.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    char tmpl[] = "/tmp/ulo-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // saved_ was filled in the order of kVars, so the same index finds a variable's old value. If
    // SetUp changed its order, values would go back under the wrong names.
    for (std::size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i]) ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kVars[i]);
    }
    fs::remove_all(home_);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits. If stat fails, st is still zeroed and the mode reads as
    // 0, which no test expects.
    return st.st_mode & 07777;
  }
  // Makes the parent folders first and replaces an earlier text, so one file can serve several
  // cases in turn.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};
  std::vector<std::optional<std::string>> saved_;
  fs::path home_;
};

}  // namespace

TEST_F(FoldersEnv, DefaultsUnderHomeAreMade) {
  auto app = folders::app_dir();
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(*app, home_ / ".config" / "app.tolvex.ulo");
  EXPECT_TRUE(fs::is_directory(*app));
  // The application folder is open to its owner alone.
  EXPECT_EQ(mode_of(*app), 0700u);

  auto logs = folders::log_dir();
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, home_ / ".local/state/app.tolvex.ulo/logs");
  EXPECT_TRUE(fs::is_directory(*logs));

  auto dl = folders::downloads_dir();
  ASSERT_TRUE(dl);
  EXPECT_EQ(*dl, home_ / "Downloads");
  EXPECT_TRUE(fs::is_directory(*dl));

  // A second call finds them in place.
  EXPECT_TRUE(folders::app_dir());
}

TEST_F(FoldersEnv, XdgVariablesAbsoluteOnly) {
  struct Case {
    const char* var;
    // A pointer to the resolver lets one loop check the same rules for four folders.
    std::optional<fs::path> (*resolve)();
    const char* set;      // under the home folder, as the variable's value
    const char* resolved; // with it set
    const char* fallback; // with a relative or empty value
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", folders::app_dir_path, "cfg", "cfg/app.tolvex.ulo", ".config/app.tolvex.ulo"},
      {"XDG_STATE_HOME", folders::log_dir_path, "st", "st/app.tolvex.ulo/logs", ".local/state/app.tolvex.ulo/logs"},
      {"XDG_CACHE_HOME", folders::cache_dir_path, "ca", "ca/app.tolvex.ulo", ".cache/app.tolvex.ulo"},
      {"XDG_DATA_HOME", folders::data_dir_path, "da", "da/app.tolvex.ulo", ".local/share/app.tolvex.ulo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    ::setenv(c.var, (home_ / c.set).c_str(), 1);
    EXPECT_EQ(*c.resolve(), home_ / c.resolved);
    // Checked straight after resolving, so a resolver that made its folder as a side effect would
    // fail here.
    EXPECT_FALSE(fs::exists(home_ / c.set));  // resolving makes nothing
    ::setenv(c.var, (std::string("relative/") + c.set).c_str(), 1);
    // A relative value is ignored as if the variable were unset, and so is an empty one below.
    // Following it would make the folder depend on the current directory.
    EXPECT_EQ(*c.resolve(), home_ / c.fallback);
    ::setenv(c.var, "", 1);
    EXPECT_EQ(*c.resolve(), home_ / c.fallback);
  }
}

TEST_F(FoldersEnv, AppFolderIsTightenedAndMustBeAFolder) {
  fs::path app = home_ / ".config/app.tolvex.ulo";
  fs::create_directories(app);
  ::chmod(app.c_str(), 0755);
  ASSERT_TRUE(folders::app_dir());
  // The folder already existed with 0755, so app_dir has to correct the mode of a folder it finds,
  // not only of one it makes.
  EXPECT_EQ(mode_of(app), 0700u);

  fs::remove_all(app);
  // A plain file in the folder's place has to give an error naming the path. The file is not
  // replaced by a folder.
  write(app, "not a folder");
  auto r = folders::app_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "making the application folder " + app.string() + ": not a folder");
}

TEST_F(FoldersEnv, DownloadsFromUserDirs) {
  fs::path file = home_ / ".config/user-dirs.dirs";
  // $HOME counts only as a whole name, so $HOMEX falls back to Downloads, as a relative path and a
  // commented line do. Spaces around = are allowed, \" stands for a quote, and the last of two
  // entries wins.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
       "chargements\"\n",
       home_ / "T\xC3\xA9l\xC3\xA9"
               "chargements"},
      {"XDG_DOWNLOAD_DIR=\"" + (home_ / "abs dl").string() + "\"\n", home_ / "abs dl"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a\\\"b\"\n", home_ / "a\"b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home_},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", home_ / "Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/no\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", home_ / "second"},
  };
  for (const auto& [text, want] : cases) {
    write(file, text);
    EXPECT_EQ(*folders::downloads_dir_path(), want) << text;
  }
  write(file, "XDG_DOWNLOAD_DIR=\"$HOME/made/here\"\n");
  auto dl = folders::downloads_dir();
  ASSERT_TRUE(dl);
  // Neither "made" nor "here" existed, so the missing parent was made too.
  EXPECT_TRUE(fs::is_directory(home_ / "made/here"));

  // A user-dirs.dirs under XDG_CONFIG_HOME is the one read.
  ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  // The file under .config still names made/here, so the answer via-cfg shows which file was read.
  // $HOME in it still means the home folder and not XDG_CONFIG_HOME.
  write(home_ / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/via-cfg\"\n");
  EXPECT_EQ(*folders::downloads_dir_path(), home_ / "via-cfg");
}

TEST_F(FoldersEnv, HomeFallsBackToPasswordDatabase) {
  ::unsetenv("HOME");
  auto h = folders::home_dir();
  // The user running the tests needs an entry in the password database, or this fails.
  ASSERT_TRUE(h);  // root has an entry here
  EXPECT_TRUE(h->is_absolute());
  ::setenv("HOME", "relative", 1);
  // A relative HOME is treated like a missing one and gives the same folder from the database.
  EXPECT_EQ(folders::home_dir(), h);
}
