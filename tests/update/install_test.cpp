// The package archive and the Linux installation: only files and folders inside the new version
// folder, an atomic switch of "current", and nothing left of a refused package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "update/install.hpp"
#include "update/update_support.hpp"

namespace {

using namespace ulo_update;
using ulo_test::gzip;
using ulo_test::tar_bytes;
using ulo_test::TarSpec;
namespace fs = std::filesystem;

// Names are normalised component by component: "." and empty parts drop out, so "./a/./b//c/"
// becomes "a/b/c". An empty result stands for the folder itself. Dots count only as a whole
// component, which is why "a..b" and "..a" pass unchanged.
TEST(ArchivePaths, RelativeNamesStayInsideTheFolder) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"ulo", "ulo"}, {"./ulo", "ulo"}, {"a/b/c", "a/b/c"}, {"./a/./b//c/", "a/b/c"},
      {"./", ""},     {".", ""},        {"a..b", "a..b"},   {"..a", "..a"},
  };
  for (const auto& [in, want] : ok) {
    auto r = safe_entry_path(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // "a/.." would resolve to the folder itself and is refused all the same, so the rule is about a
  // ".." component and not about where the path ends up.
  for (std::string bad : {"/etc/passwd", "..", "../x", "a/../../x", "a/..", "./../x", "//x"})
    EXPECT_FALSE(safe_entry_path(bad)) << bad;
}

TEST(ArchiveReader, TakesFilesAndFoldersAndRefusesEverythingElse) {
  // The entries' data are views into the archive, which must outlive them.
  const std::string archive =
      tar_bytes({{"./", '5'}, {"./ulo", '0', "#!/bin/sh\n", 0755}, {"./lib/", '5'}, {"./lib/a.so", '\0', "x"}});
  auto good = read_tar(archive);
  ASSERT_TRUE(good) << good.error().message();
  // The "./" entry is counted too, with an empty path, so the program is at index 1 and a.so at
  // index 3.
  ASSERT_EQ(good->size(), 4u);
  EXPECT_EQ((*good)[1].path, "ulo");
  EXPECT_EQ((*good)[1].data, "#!/bin/sh\n");
  EXPECT_EQ((*good)[1].mode, 0755u);
  // A zero type byte is the old tar form of a regular file and must be read like '0'.
  EXPECT_EQ((*good)[3].type, TarEntry::Type::File);

  // The error is compared as a prefix. The first case carries the whole text with the entry's
  // name, the others stop before the name.
  struct Bad {
    std::string name;
    std::vector<TarSpec> entries;
    std::string error;
  };
  // Each archive is well formed apart from the entry under test, so the refusal comes from its
  // type or path. Type 'K' is GNU tar's header for a long link target and is refused as a link is.
  // "./" normalises to an empty name, which is fine for a folder but leaves a file nothing to be
  // written to.
  const std::vector<Bad> cases = {
      {"symbolic link",
       {{"./ulo", '2', "", 0777, "/bin/sh"}},
       "the update archive holds a link or special file: ./ulo"},
      {"hard link", {{"./ulo", '1', "", 0644, "/etc/passwd"}}, "the update archive holds a link or special file"},
      {"character device", {{"./tty", '3'}}, "the update archive holds a link or special file"},
      {"block device", {{"./sda", '4'}}, "the update archive holds a link or special file"},
      {"fifo", {{"./p", '6'}}, "the update archive holds a link or special file"},
      {"long link name", {{"././@LongLink", 'K', "x"}}, "the update archive holds a link or special file"},
      {"absolute path", {{"/etc/cron.d/x", '0', "x"}}, "the update archive holds an absolute path"},
      {"parent path", {{"../ulo", '0', "x"}}, "the update archive holds a path that leaves its folder"},
      {"deep parent path", {{"a/b/../../../x", '0', "x"}}, "the update archive holds a path that leaves its folder"},
      {"file named as the folder", {{"./", '0', "x"}}, "the update archive holds a file without a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_tar(tar_bytes(c.entries));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST(ArchiveReader, DamagedOrIncompleteArchivesAreRefused) {
  // The header takes 512 bytes and the 700 data bytes are padded to 1024, so the end blocks start
  // at offset 1536. The cuts below are placed by these numbers: 612 leaves 100 bytes of data, 1536
  // leaves the full entry without its end mark.
  auto whole = tar_bytes({{"./ulo", '0', std::string(700, 'x'), 0755}});
  EXPECT_TRUE(read_tar(whole));
  EXPECT_FALSE(read_tar(whole.substr(0, 512 + 100)));   // cut inside the data
  EXPECT_FALSE(read_tar(whole.substr(0, 512 + 1024)));  // no end block
  EXPECT_FALSE(read_tar(whole.substr(0, 300)));         // cut inside the header
  auto damaged = whole;
  // Offset 10 lies in the 100-byte name field but after the five characters of "./ulo", so the sum
  // over the header is what gives the change away.
  damaged[10] = 'y';  // the name changes, the checksum does not
  auto r = read_tar(damaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update archive is damaged: a header's checksum is wrong");
}

TEST(ArchiveReader, LongNamesOfGnuAndPaxHeaders) {
  // 8 + 120 + 5 = 133 characters, more than the 100 bytes of a tar header's name field, so the
  // name has to travel in an extra header.
  const std::string long_name = "./share/" + std::string(120, 'n') + "/file";
  auto gnu =
      read_tar(tar_bytes({{"././@LongLink", 'L', long_name + std::string(1, '\0')}, {"./share/short", '0', "g"}}));
  ASSERT_TRUE(gnu) << gnu.error().message();
  // The extra header yields no entry of its own: index 0 is already the file, and the long name
  // has replaced its "./share/short". The leading "./" is dropped as for short names.
  EXPECT_EQ((*gnu)[0].path, long_name.substr(2));
  std::string record = "path=" + long_name + "\n";
  // The record is 5 + 133 + 1 = 139 bytes, and three digits and a blank make 143. The 4 is right
  // only while the total has three digits, so a much shorter or longer name needs another value.
  std::string pax = std::to_string(record.size() + 4) + " " + record;  // the length counts its own digits and blank
  auto px = read_tar(tar_bytes({{"PaxHeader/x", 'x', pax}, {"./x", '0', "p"}}));
  ASSERT_TRUE(px) << px.error().message();
  EXPECT_EQ((*px)[0].path, long_name.substr(2));
  // The entry's own name "./x" is harmless. The refusal shows that a name from an extra header
  // passes the same path check.
  auto escape = read_tar(tar_bytes({{"././@LongLink", 'L', "../../x"}, {"./x", '0', "p"}}));
  EXPECT_FALSE(escape);
}

TEST(Decompression, BoundedCompleteAndSingle) {
  std::string data(100000, 'a');
  auto gz = gzip(data);
  // The limit is inclusive: 100000 bytes fit a limit of 100000, and one less is refused with the
  // limit named in the message.
  EXPECT_EQ(*gunzip_bounded(gz, data.size()), data);
  auto big = gunzip_bounded(gz, data.size() - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the update package unpacks to more than 99999 bytes");
  // A gzip stream ends with an 8-byte trailer of checksum and length, so losing 10 bytes removes
  // it and the end of the compressed data. The limit of 1 << 20 is far above 100000, so size
  // cannot be the reason for these refusals.
  EXPECT_FALSE(gunzip_bounded(gz.substr(0, gz.size() - 10), 1 << 20));
  // Bytes after the end of the stream are refused too, even though the data before them is
  // complete.
  EXPECT_FALSE(gunzip_bounded(gz + "junk", 1 << 20));
  EXPECT_FALSE(gunzip_bounded("\x1f\x8bnot deflate", 1 << 20));
}

class Install : public ::testing::Test {
protected:
  ulo_test::TempDir dir;
  UpdaterSettings settings;
  fs::path root;
  // The root is only named here and not created, so the first install has to make it along with
  // versions/.
  void SetUp() override {
    root = dir / "data";
    settings.install_root = root;
  }
  AvailableUpdate update(std::string version) {
    AvailableUpdate u;
    u.version = std::move(version);
    return u;
  }
  // Gives the text stored in the link, not the resolved folder, so the tests also pin that the
  // link is relative to the root.
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Lists whatever is under versions/, names with a leading dot included, so a leftover unpacking
  // folder would show up. Directory order is unspecified, hence the sort.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root / "versions")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Install, UnpacksANewVersionAndSwitchesCurrent) {
  auto first = install_update(update("0.2.0"), ulo_test::program_package("#!/bin/sh\necho 2\n", "0.2.0"), settings);
  ASSERT_TRUE(first) << first.error().message();
  // The returned path goes through the version's folder and not through "current".
  EXPECT_EQ(*first, root / "versions" / "0.2.0" / "ulo");
  EXPECT_EQ(current(), "versions/0.2.0");
  EXPECT_EQ(ulo_test::read_file(root / "current" / "share" / "version.txt"), "0.2.0");
  struct stat st {};
  // stat follows links, so this looks at the mode of the program behind "current".
  ASSERT_EQ(::stat((root / "current" / "ulo").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(restart_target(root), fs::canonical(root / "versions" / "0.2.0" / "ulo"));

  ASSERT_TRUE(install_update(update("0.3.0"), ulo_test::program_package("#!/bin/sh\n", "0.3.0"), settings));
  EXPECT_EQ(current(), "versions/0.3.0");
  // Switching keeps the previous version's folder; remove_old_versions is what clears it.
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
  // The same version again replaces its folder whole.
  ASSERT_TRUE(install_update(update("0.3.0"), ulo_test::program_package("#!/bin/sh\n", "0.3.0 again"), settings));
  EXPECT_EQ(ulo_test::read_file(root / "current" / "share" / "version.txt"), "0.3.0 again");
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
}

TEST_F(Install, ARefusedPackageLeavesTheActiveVersionAndNoFolder) {
  // A good version comes first, so that each refusal below has an active version to leave
  // untouched.
  ASSERT_TRUE(install_update(update("0.2.0"), ulo_test::program_package("#!/bin/sh\n", "0.2.0"), settings));
  struct Bad {
    std::string name;
    std::string package;
    std::string error;
  };
  auto tgz = [](std::vector<TarSpec> e) { return gzip(tar_bytes(e)); };
  auto whole = ulo_test::program_package("#!/bin/sh\n", "0.9.0");
  // The cases fail at different stages: at the gzip format, while unpacking, in the archive's
  // entries, and at the lookup of a regular file "ulo" at the top level. In "file twice" the
  // expected error comes from writing, so there a partly filled folder has to be cleared away.
  const std::vector<Bad> cases = {
      {"not gzip", "PK\x03\x04 a zip", "invalid updater binary format"},
      {"empty", "", "invalid updater binary format"},
      {"no program", tgz({{"./bin/ulo", '0', "x", 0755}}), "binary for the current target not found in the archive"},
      {"program is a folder", tgz({{"./ulo/", '5'}, {"./ulo/x", '0', "x"}}), "binary for the current target not found"},
      {"link after files", tgz({{"./ulo", '0', "x", 0755}, {"./lib", '2', "", 0777, "/usr/lib"}}),
       "the update archive holds a link"},
      {"escaping entry", tgz({{"./ulo", '0', "x", 0755}, {"../../evil", '0', "x"}}),
       "the update archive holds a path that leaves"},
      {"cut package", whole.substr(0, whole.size() / 2), "the update package is incomplete"},
      {"file twice", tgz({{"./ulo", '0', "x", 0755}, {"./ulo", '0', "y", 0755}}), "writing "},
  };
  // The cases share one root, so a folder left by one of them would also fail the checks of those
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install_update(update("0.9.0"), c.package, settings);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(current(), "versions/0.2.0");
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.2.0"}));
  }
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

// Builds the layout one step at a time. The target exists only once "current" leads to a file
// "ulo" that is executable, and it is then the path with links resolved.
TEST_F(Install, RestartTargetNeedsAnActiveProgram) {
  EXPECT_FALSE(restart_target(root));
  fs::create_directories(root / "versions" / "0.1.0");
  fs::create_symlink("versions/0.1.0", root / "current");
  EXPECT_FALSE(restart_target(root));  // no program in it
  ulo_test::write_file(root / "versions" / "0.1.0" / "ulo", "#!/bin/sh\n");
  EXPECT_FALSE(restart_target(root));  // not executable
  fs::permissions(root / "versions" / "0.1.0" / "ulo", fs::perms::owner_all);
  EXPECT_EQ(restart_target(root), fs::canonical(root / "versions" / "0.1.0" / "ulo"));
}

// The old versions go once the active one runs, and nothing but folders under versions/ ever goes.
TEST(OldVersions, RemovedOnlyByTheActiveVersionAndOnlyInsideVersions) {
  struct Case {
    std::string name;
    // Changes the standard layout; answers the running program's path.
    std::function<fs::path(const fs::path& root, const fs::path& outside)> layout;
    std::vector<std::string> removed;
  };
  // Sorted order puts ".incoming-…" before "0.1.0", since '.' comes before '0'; the expected lists
  // below must keep that order.
  auto active = [](const fs::path& root, const fs::path&) { return root / "versions" / "0.2.0" / "ulo"; };
  const std::vector<Case> cases = {
      {"the active version's program", active, {".incoming-0.3.0-a1b2c3", "0.1.0"}},
      {"the active program through current",
       [](const fs::path& root, const fs::path&) { return root / "current" / "ulo"; },
       {".incoming-0.3.0-a1b2c3", "0.1.0"}},
      {"an old version's program",
       [](const fs::path& root, const fs::path&) { return root / "versions" / "0.1.0" / "ulo"; },
       {}},
      {"a program outside the install", [](const fs::path&, const fs::path& outside) { return outside / "ulo"; }, {}},
      {"no current",
       [](const fs::path& root, const fs::path&) {
         // Without "current" no version counts as active, so nothing may go even though the
         // program runs from the newest folder.
         fs::remove(root / "current");
         return root / "versions" / "0.2.0" / "ulo";
       },
       {}},
      {"current names a folder outside versions",
       [](const fs::path& root, const fs::path& outside) {
         // Removes the link itself and not its target; create_symlink would fail on an existing
         // name. Here the running program and "current" agree, so it is the place outside
         // versions/ that must stop the removal.
         fs::remove(root / "current");
         fs::create_symlink(outside, root / "current");
         return outside / "ulo";
       },
       {}},
      {"versions is a link",
       [](const fs::path& root, const fs::path& outside) {
         // The folders stay reachable through the new link, so "current" still resolves and the
         // checks at the end still apply. Nothing may be deleted through a linked versions/.
         fs::rename(root / "versions", outside / "versions");
         fs::create_symlink(outside / "versions", root / "versions");
         return root / "versions" / "0.2.0" / "ulo";
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, because the layouts rename and delete parts of it.
    ulo_test::TempDir dir;
    const fs::path root = dir / "data", outside = dir / "elsewhere";
    for (auto v : {"0.1.0", "0.2.0", ".incoming-0.3.0-a1b2c3"}) {
      fs::create_directories(root / "versions" / v);
      ulo_test::write_file(root / "versions" / v / "ulo", "#!/bin/sh\n");
    }
    fs::create_directories(outside);
    ulo_test::write_file(outside / "ulo", "#!/bin/sh\n");
    ulo_test::write_file(outside / "keep", "the user's");
    // Links out of the install, beside the versions and inside an old one, and a plain file.
    fs::create_symlink(outside, root / "versions" / "link-out");
    // Deleting 0.1.0 must remove this link without following it, or the files in the outside
    // folder would go too.
    fs::create_symlink(outside, root / "versions" / "0.1.0" / "lib");
    ulo_test::write_file(root / "versions" / "notes", "x");
    fs::create_symlink("versions/0.2.0", root / "current");
    // Runs after the standard layout is complete, since some cases take parts of it away.
    const fs::path running = c.layout(root, outside);

    auto r = remove_old_versions(root, running);
    std::sort(r.removed.begin(), r.removed.end());
    EXPECT_EQ(r.removed, c.removed);
    // Entries that are left alone on purpose are not reported as failures.
    EXPECT_TRUE(r.failed.empty());
    for (auto v : {"0.1.0", ".incoming-0.3.0-a1b2c3"}) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), v) != c.removed.end();
      // symlink_status does not follow a link in the last place, so a leftover link would count as
      // still there.
      EXPECT_EQ(fs::exists(fs::symlink_status(root / "versions" / v)), !gone) << v;
    }
    EXPECT_TRUE(fs::exists(root / "versions" / "0.2.0" / "ulo"));
    EXPECT_TRUE(fs::is_symlink(root / "versions" / "link-out"));
    EXPECT_TRUE(fs::exists(root / "versions" / "notes"));
    EXPECT_EQ(ulo_test::read_file(outside / "keep"), "the user's");
    EXPECT_TRUE(fs::exists(outside / "ulo"));
  }
}

TEST(InstallRoot, FollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(default_install_root(), fs::path("/tmp/xdg-data/app.tolvex.ulo"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and the default below HOME is used.
  EXPECT_EQ(default_install_root(), fs::path("/home/someone/.local/share/app.tolvex.ulo"));
}

}  // namespace
