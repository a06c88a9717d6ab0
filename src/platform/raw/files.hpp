#pragma once
// The file system's calls that the standard library does not make, or makes without the flags
// this program needs: every descriptor is close-on-exec (a child process, a web view's, must not
// inherit it), new files get the mode asked for, a link in the way of a new file is never followed.
// Over the standard library only, so that the toolkit can use them too. A call answers the
// system's error number, 0 when it is done; an interrupted call is made again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace ulo::platform::raw {

// Closes `fd`; a negative one is left alone.
int close_fd(int fd);

// Creates or empties `path` (created with `mode` less the umask) and writes `bytes` whole.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);
// The same with only async-signal-safe calls (a fatal signal's handler writes its report so),
// mode 0644; every failure is dropped.
void write_whole_file_signal_safe(const char* path, const char* bytes, std::size_t size) noexcept;
// The file's bytes, or the error number.
std::variant<std::string, int> read_whole_file(const std::filesystem::path& path);

// Creates `path` for writing with `mode`: EEXIST when anything is there already, a link included.
int create_new_file(const std::filesystem::path& path, unsigned mode, int& fd);
// Opens `path` for appending (created with `mode` when missing); `size` gets its length.
int open_for_appending(const std::filesystem::path& path, unsigned mode, int& fd, std::size_t& size);
// Opens `path` for reading without waiting on a FIFO or a device; `regular` says whether it is a
// regular file, and `fd` is kept open (blocking reads from then on) only for one.
int open_regular_for_reading(const std::filesystem::path& path, int& fd, bool& regular);

// Writes `size` bytes whole (EIO when the system takes none).
int write_all(int fd, const void* data, std::size_t size);
// Reads at most `size` bytes once; `got` 0 at the end. Interrupted reads answer EINTR here.
int read_some(int fd, char* buf, std::size_t size, std::size_t& got);
// Flushes the file's bytes to the disk.
int sync_fd(int fd);
// Empties the file.
int truncate_fd(int fd);
// Back to the file's first byte.
int rewind_fd(int fd);

struct FileKind {
  bool regular = false;
  bool folder = false;
  std::uint64_t size = 0;
  unsigned mode = 0;  // the permission bits
};
// What `path` is, its link followed.
int stat_path(const std::filesystem::path& path, FileKind& kind);
// Makes the folder `path` with `mode` (less the umask); EEXIST when something is there.
int make_folder(const std::filesystem::path& path, unsigned mode);
// Makes a new folder from `pattern`, whose last six characters "XXXXXX" are replaced in place.
int make_unique_folder(std::string& pattern);
int set_mode(const std::filesystem::path& path, unsigned mode);
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps two existing paths in one step.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
int make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
// A second name for the file `from`; EEXIST when `to` exists (never replaced).
int hard_link(const std::filesystem::path& from, const std::filesystem::path& to);
int remove_file(const std::filesystem::path& path);
// Whether this process may run `path`.
bool is_executable(const std::filesystem::path& path);

// The home folder of the user running the program, from the user database; empty when unknown.
std::string home_from_user_database();

}  // namespace ulo::platform::raw
