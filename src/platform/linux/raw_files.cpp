/*
 * Wraps the POSIX file calls so that most of them return 0 or an errno value and hand their
 * results back through reference parameters. The whole-file functions open, loop over short reads
 * or writes and close within one call. The others give the caller a descriptor, or work on one it
 * already has, and it is then the caller's to close. Every open here uses O_CLOEXEC, so a program
 * started later does not inherit the descriptor.
 */
#include "platform/raw/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ulo::platform::raw {

int close_fd(int fd) {
  // A descriptor left at -1 by a failed open can be passed here and counts as closed.
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of 0 bytes makes no progress and sets no errno, so the loop would spin; it is
    // reported as EIO.
    if (n == 0) return EIO;
    // A short write moves on by what was taken: 4 of 10 bytes written leaves p 4 further and size
    // at 6.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// An existing file is emptied at the open, so a failure further on leaves it short or empty; mode
// counts only when the file is created, less the umask.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  // The write's error is held in e, so the close that follows cannot overwrite it.
  if (int e = write_all(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    return e;
  }
  // Linux has released the descriptor even when close reports EINTR, so that is no failure and the
  // close must not be repeated.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// For use inside a signal handler: only open, write and close are called, and nothing is
// allocated. Failures are dropped silently, so the file may be missing or cut short.
void write_whole_file_signal_safe(const char* path, const char* bytes, std::size_t size) noexcept {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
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
      // Saved before the close, which may set errno itself.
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

int create_new_file(const std::filesystem::path& path, unsigned mode, int& fd) {
  // O_EXCL makes the open fail with EEXIST when anything is already at the path, a symbolic link
  // included, so success means this call made the file.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  return fd < 0 ? errno : 0;
}

int open_for_appending(const std::filesystem::path& path, unsigned mode, int& fd, std::size_t& size) {
  size = 0;
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  struct stat st {};
  // If fstat fails the size stays 0 and the open still succeeds. With O_APPEND the kernel places
  // each write at the current end, whatever size says.
  if (::fstat(fd, &st) == 0) size = static_cast<std::size_t>(st.st_size);
  return 0;
}

int open_regular_for_reading(const std::filesystem::path& path, int& fd, bool& regular) {
  regular = false;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait until one comes.
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    fd = -1;
    return e;
  }
  // Something other than a regular file is no error: the result is 0 with fd at -1, so callers
  // must look at regular before using fd.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return 0;
  }
  regular = true;
  // Reads of a regular file never wait anyway; the flag only kept the open from hanging.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

// Makes a single read, so EINTR goes back to the caller. A return of 0 with got at 0 means the end
// of the file, when size is not 0.
int read_some(int fd, char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  ssize_t n = ::read(fd, buf, size);
  if (n < 0) return errno;
  got = static_cast<std::size_t>(n);
  return 0;
}

int sync_fd(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
// Cutting the file does not move its offset; without rewind_fd, the next write on a descriptor not
// opened for appending would leave a gap of zeros before it.
int truncate_fd(int fd) { return ::ftruncate(fd, 0) == 0 ? 0 : errno; }
int rewind_fd(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno; }

// Follows symbolic links, so kind describes the target and a dangling link gives ENOENT. On
// failure kind is left as it was.
int stat_path(const std::filesystem::path& path, FileKind& kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  kind.regular = S_ISREG(st.st_mode);
  kind.folder = S_ISDIR(st.st_mode);
  kind.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  kind.mode = static_cast<unsigned>(st.st_mode & 07777);
  return 0;
}

int make_folder(const std::filesystem::path& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

// The pattern must end in XXXXXX; mkdtemp writes the chosen name over it in place, so on success
// pattern is the folder's path.
int make_unique_folder(std::string& pattern) { return ::mkdtemp(pattern.data()) ? 0 : errno; }

int set_mode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Swaps the two names in one atomic step, so neither path is missing in between; both must exist
// and be on the same filesystem.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Also true for a folder the user may search, since X_OK means that there.
bool is_executable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 16384 bytes are taken then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, hence both checks. pw_dir points into buf,
  // so it is copied into the returned string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

}  // namespace ulo::platform::raw
