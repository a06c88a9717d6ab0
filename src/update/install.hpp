#pragma once
// The Linux installation of a verified package.
//
// The package is a gzip-compressed tar archive of the program's folder, with the program itself
// as the regular file "ulo" at its top. It is unpacked into a new folder
// "{root}/versions/{version}" (root: $XDG_DATA_HOME/app.tolvex.ulo, default
// ~/.local/share/app.tolvex.ulo), then "{root}/current", a symbolic link to the active version,
// is replaced by a rename, so the switch is atomic. Only regular files and folders are taken:
// absolute names, "..", links, devices and other special entries refuse the whole package, and
// nothing of a refused, damaged or incomplete package is left behind; the running version and
// "current" stay as they were.
//
//   auto bin = install_update(update, package, settings);   // Result<path>: the new program
//   ...
//   auto exe = restart_target();   // the program the restart must exec (current/ulo)
//   ...
//   remove_old_versions(root, *running_program());   // in the restarted program: the old folders go
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"
#include "update/feed.hpp"

namespace ulo_update {

// The program's file name inside a version folder.
inline constexpr std::string_view kProgramFile = "ulo";

// Inflates a gzip stream of one member; fails when it unpacks to more than `max_out` bytes, is
// damaged, ends early, or has bytes after its end.
ulo::Result<std::string> gunzip_bounded(std::string_view gz, std::size_t max_out);

struct TarEntry {
  enum class Type { File, Dir } type = Type::File;
  std::string path;        // normalised, relative, never empty for a file
  std::uint32_t mode = 0;  // permission bits as archived
  std::string_view data;   // a file's content (points into the archive)
};

// The relative path an entry may take inside the target folder: "./" and empty components
// dropped; an absolute name or a ".." component is refused. An empty result is the folder itself.
ulo::Result<std::string> safe_entry_path(std::string_view name);

// Reads a ustar/GNU/pax tar archive (long names through GNU "L" and pax "path"). Only regular
// files and folders are allowed; a bad header checksum or a missing end is an error.
ulo::Result<std::vector<TarEntry>> read_tar(std::string_view tar, std::size_t max_entries = 100000);

// $XDG_DATA_HOME/app.tolvex.ulo (an absolute XDG_DATA_HOME), else ~/.local/share/app.tolvex.ulo;
// none without a home folder.
std::optional<std::filesystem::path> default_install_root();

// Unpacks the verified package as the version `update.version` and makes it the active one.
// Returns the new program's path.
ulo::Result<std::filesystem::path> install_update(const AvailableUpdate& update, std::string_view package,
                                                  const UpdaterSettings& settings);

// The program a restart after an install must exec: "{root}/current/ulo" resolved, when it is an
// executable regular file; none otherwise (restart the running program's own file then).
std::optional<std::filesystem::path> restart_target(const std::filesystem::path& install_root);
std::optional<std::filesystem::path> restart_target();

// The running program's own file (/proc/self/exe resolved); none when it cannot be read.
std::optional<std::filesystem::path> running_program();

// What `remove_old_versions` did: the folders it removed, and those it could not remove.
struct OldVersions {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failed;  // name, why
};

// Once the active version runs, the others are of no further use: when `running_program` is
// "{root}/current/ulo" resolved, every real folder directly under "{root}/versions" other than the
// one "current" names is removed (folders an install left half-made among them). Nothing else is
// touched: links and files under versions/ stay, a link met inside a folder is removed as a link,
// never followed, and "versions" itself must be a real folder. A program that runs from anywhere
// else (a build tree, an old version) removes nothing.
OldVersions remove_old_versions(const std::filesystem::path& install_root,
                                const std::filesystem::path& running_program);

}  // namespace ulo_update
