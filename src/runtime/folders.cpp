#include "runtime/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>

#include "runtime/version.hpp"

namespace ulo::folders {
namespace fs = std::filesystem;
namespace {

// An XDG base folder: the variable's value when it is an absolute path, else home/fallback.
std::optional<fs::path> xdg_base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: `XDG_DOWNLOAD_DIR="$HOME/Downloads"` or an absolute
// path in double quotes, with backslash escapes; anything else is ignored.
std::optional<fs::path> user_dir_from_file(const fs::path& file, std::string_view name, const fs::path& home) {
  auto read = read_whole_file(file);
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
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    bool relative = false;
    if (s.starts_with("$HOME")) {
      s.remove_prefix(5);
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
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value += s[i];
    }
    if (!closed) continue;
    if (relative) {
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
  }
  return found;  // the last assignment wins, as when the file is sourced by a shell
}

// Makes the folder (and its parents) when missing; `mode` applies to the folder itself.
Result<fs::path> make(std::optional<fs::path> dir, std::string_view what, mode_t mode, bool tighten) {
  if (!dir) return Error(fmt::format("no {}: no home folder could be found", what));
  std::error_code ec;
  if (dir->has_parent_path()) fs::create_directories(dir->parent_path(), ec);
  if (ec) return Error(fmt::format("making the {} {}: {}", what, dir->string(), ec.message()));
  if (::mkdir(dir->c_str(), mode) != 0 && errno != EEXIST)
    return Error(fmt::format("making the {} {}: {}", what, dir->string(), std::strerror(errno)));
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0)
    return Error(fmt::format("making the {} {}: {}", what, dir->string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("making the {} {}: not a folder", what, dir->string()));
  // The application folder holds the refresh token: nobody else may look inside.
  if (tighten && (st.st_mode & 077) != 0 && ::chmod(dir->c_str(), mode) != 0)
    return Error(fmt::format("making the {} {}: {}", what, dir->string(), std::strerror(errno)));
  return *dir;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/')
    return fs::path(result->pw_dir);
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
  if (auto config = xdg_base("XDG_CONFIG_HOME", ".config"))
    if (auto d = user_dir_from_file(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return d;
  return *home / "Downloads";
}

Result<fs::path> app_dir() { return make(app_dir_path(), "application folder", 0700, true); }
Result<fs::path> log_dir() { return make(log_dir_path(), "log folder", 0700, false); }
Result<fs::path> downloads_dir() { return make(downloads_dir_path(), "Downloads folder", 0755, false); }

int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return errno;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

std::variant<std::string, int> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace ulo::folders
