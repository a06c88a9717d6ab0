/*
 * Works out where the program's per-user folders lie, from the XDG variables with the home folder
 * as fallback, and makes some of them on request. The path functions create nothing and give
 * nullopt when no base can be found. The functions returning a Result pass such a path to make,
 * which creates the folder and turns each failure into an Error. Nothing is remembered between
 * calls, so a changed environment shows at the next one.
 */
#include "runtime/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/raw/files.hpp"
#include "runtime/version.hpp"

namespace ulo::folders {
namespace fs = std::filesystem;
namespace raw = ulo::platform::raw;
namespace {

// An XDG base folder: the variable's value when it is an absolute path, else home/fallback.
std::optional<fs::path> xdg_base(const char* var, const char* fallback) {
  // An unset, empty or relative value falls through to the home folder: "conf" in XDG_CONFIG_HOME
  // leads to .config under home.
  if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: `XDG_DOWNLOAD_DIR="$HOME/Downloads"` or an absolute
// path in double quotes, with backslash escapes; anything else is ignored.
std::optional<fs::path> user_dir_from_file(const fs::path& file, std::string_view name, const fs::path& home) {
  auto read = read_whole_file(file);
  // A file that cannot be read counts as one without the setting, so the caller goes on to its
  // default.
  if (!std::holds_alternative<std::string>(read)) return std::nullopt;
  std::istringstream in(std::get<std::string>(read));
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = line;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (!s.starts_with(name)) continue;
    s.remove_prefix(name.size());
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Also drops longer names that merely begin with the wanted one, as their next character is
    // not '='.
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    bool relative = false;
    if (s.starts_with("$HOME")) {
      s.remove_prefix(5);
      // After $HOME only a slash or the closing quote may follow; "$HOMEX" would be another
      // variable.
      if (!s.empty() && s.front() != '/' && s.front() != '"') continue;
      relative = true;
    } else if (s.empty() || s.front() != '/') {
      continue;
    }
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"') {
        closed = true;
        break;
      }
      // A backslash is dropped and the character after it taken as it is, so an escaped quote does
      // not end the value.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value += s[i];
    }
    // A line without its closing quote is skipped and leaves an earlier match in place.
    if (!closed) continue;
    if (relative) {
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      // The leading slashes had to go first, since joining an absolute path would replace home.
      // "$HOME/Downloads" gives home/Downloads, and "$HOME/" gives home itself.
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
  }
  return found;  // the last assignment wins, as when the file is sourced by a shell
}

// Makes the folder (and its parents) when missing; `mode` applies to the folder itself.
Result<fs::path> make(std::optional<fs::path> dir, std::string_view what, unsigned mode, bool tighten) {
  if (!dir) return Error(fmt::format("no {}: no home folder could be found", what));
  std::error_code ec;
  // Parents get the default permissions, not mode. Existing ones are no error.
  if (dir->has_parent_path()) fs::create_directories(dir->parent_path(), ec);
  if (ec) return Error(fmt::format("making the {} {}: {}", what, dir->string(), ec.message()));
  // EEXIST is accepted because the folder may be there from an earlier run; whether it really is a
  // folder is settled below.
  if (int err = raw::make_folder(*dir, mode); err != 0 && err != EEXIST)
    return Error(fmt::format("making the {} {}: {}", what, dir->string(), std::strerror(err)));
  // The mode given above shapes only a newly made folder, so the present one is read back. With
  // tighten, an existing 0755 has 0755 & 077 = 055 left and is set to 0700.
  raw::FileKind st;
  if (int err = raw::stat_path(*dir, st))
    return Error(fmt::format("making the {} {}: {}", what, dir->string(), std::strerror(err)));
  if (!st.folder) return Error(fmt::format("making the {} {}: not a folder", what, dir->string()));
  // The application folder holds the refresh token: nobody else may look inside.
  if (tighten && (st.mode & 077) != 0)
    if (int err = raw::set_mode(*dir, mode))
      return Error(fmt::format("making the {} {}: {}", what, dir->string(), std::strerror(err)));
  return *dir;
}

}  // namespace

std::optional<fs::path> home_dir() {
  // HOME wins when it is absolute; otherwise the user database is asked, under the same condition.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h);
  if (auto h = raw::home_from_user_database(); !h.empty() && h[0] == '/') return fs::path(h);
  return std::nullopt;
}

std::optional<fs::path> app_dir_path() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<fs::path> log_dir_path() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / kIdentifier / "logs";
}

std::optional<fs::path> cache_dir_path() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<fs::path> data_dir_path() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<fs::path> downloads_dir_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // The user's own setting goes before the default name. A home folder is needed even when that
  // setting is an absolute path.
  if (auto config = xdg_base("XDG_CONFIG_HOME", ".config"))
    if (auto d = user_dir_from_file(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return d;
  return *home / "Downloads";
}

// Only this folder has its permissions tightened when it already exists; the log and Downloads
// folders keep the mode they have.
Result<fs::path> app_dir() { return make(app_dir_path(), "application folder", 0700, true); }
Result<fs::path> log_dir() { return make(log_dir_path(), "log folder", 0700, false); }
Result<fs::path> downloads_dir() { return make(downloads_dir_path(), "Downloads folder", 0755, false); }

int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  return raw::write_whole_file(path, bytes);
}

// The string holds the content, and the int stands for a failed read, so callers must check which
// one they got.
std::variant<std::string, int> read_whole_file(const std::filesystem::path& path) { return raw::read_whole_file(path); }

}  // namespace ulo::folders
