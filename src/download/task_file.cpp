// Task files saved into Downloads under bare safe names.
#include "download/task_file.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/raw/files.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/server_url.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;
namespace log = ulo::log;

namespace {

// The code point at s[i] of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto seq = ulo::enc::utf8_at(s, i);
  len = seq.len;
  return seq.cp;
}

// Besides control characters this covers soft hyphens, zero-width characters and the bidirectional
// controls; U+202E, for one, could make a name display with a different ending than it has.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Larger than the set clean_file_name removes: spaces and the separators U+2028 and U+2029 survive
// cleaning and are cut only at the ends of a name.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Blanks inside the text stay: " a b " gives "a b". If everything is blank, start reaches end, the
// second loop never runs and the result is empty. The input must be valid UTF-8, since both loops
// step by decoded length.
std::string trim_white_space(std::string_view s) {
  std::size_t start = 0, end = s.size();
  while (start < end) {
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    if (!white_space(c)) break;
    start += len;
  }
  // Walk forward, remembering where the last non-blank character ended.
  std::size_t last = start;
  for (std::size_t i = start; i < end;) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!white_space(c)) last = i;
  }
  return std::string(s.substr(start, last - start));
}

void strip_trailing_dots_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Compares the whole stem in any letter case: "com1" matches, while "COM0", "COM10" and "console"
// do not.
bool reserved_device(std::string_view stem) {
  std::string u = upper_ascii(stem);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  if (u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' && u[3] <= '9') return true;
  return false;
}

// Expects the extension without its dot and compares it whole, ignoring ASCII case, so "EXE"
// matches and "exe1" does not.
bool risky_extension(std::string_view ext) {
  static constexpr std::string_view kRisky[] = {"exe",       "com",
                                                "bat",       "cmd",
                                                "ps1",       "psm1",
                                                "vbs",       "vbe",
                                                "js",        "jse",
                                                "wsf",       "wsh",
                                                "msi",       "msp",
                                                "scr",       "pif",
                                                "cpl",       "hta",
                                                "reg",       "lnk",
                                                "url",       "scf",
                                                "inf",       "library-ms",
                                                "appref-ms", "settingcontent-ms",
                                                "jar",       "msc",
                                                "app",       "command",
                                                "pkg",       "terminal",
                                                "webloc",    "fileloc",
                                                "desktop",   "sh",
                                                "run",       "appimage"};
  std::string lower(ext);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (auto r : kRisky)
    if (r == lower) return true;
  return false;
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // When max falls inside a character, that whole character goes, so the result can be a few bytes
  // shorter than max.
  return std::string(s.substr(0, ulo::enc::utf8_boundary_at_or_before(s, max)));
}

ulo::Error io_error(std::string text, std::errc kind) { return ulo::Error(std::move(text), kind); }

// The errno value becomes both the readable text and the error's kind, so a caller can test the
// cause without parsing the message.
ulo::Error sys_error(const fs::path& path, std::string_view step, int err) {
  return io_error(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)), std::errc(err));
}

bool write_all(int fd, std::span<const std::uint8_t> content, int& err) {
  err = ulo::platform::raw::write_all(fd, content.data(), content.size());
  return err == 0;
}

}  // namespace

// Making the text valid first lets the loop step from character to character. Slashes are not
// touched here; task_file_name removes the path before calling. For example, "a<b?.txt" becomes
// "a_b_.txt".
std::string clean_file_name(std::string_view name) {
  std::string text = ulo::enc::valid_utf8(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    char32_t c = decode_at(text, i, len);
    // The empty branch is the dropping: nothing is appended, but i still advances below.
    if (dropped(c)) {
    } else if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') {
      out += '_';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string task_file_name(std::string_view server_name, unsigned n) {
  // The last component, after the last slash or backslash.
  auto sep = server_name.find_last_of("/\\");
  // "../../Documents/report.pdf" leaves "report.pdf". A name ending in a slash leaves nothing and
  // later gets the fallback.
  std::string_view last = sep == std::string_view::npos ? server_name : server_name.substr(sep + 1);
  // Clean, trim, no leading dots, no trailing dots or spaces.
  std::string name = trim_white_space(clean_file_name(last));
  // A name made only of dots has no other character to find, so it is erased whole; ".profile"
  // becomes "profile".
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
  strip_trailing_dots_spaces(name);
  // At most 200 bytes; a short extension survives the cut.
  if (name.size() > kTaskFileNameBytes) {
    // An extension counts as short up to 16 bytes with its dot. A 300-byte name ending in ".pdf"
    // has its stem cut to 196 bytes, 200 in all; a longer extension is cut as part of the stem.
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.size() - dot <= 16) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
    stem = cut_utf8(stem, kTaskFileNameBytes - ext.size());
    // The cut can expose a dot or space that was in the middle before, so the stem is stripped
    // again.
    strip_trailing_dots_spaces(stem);
    name = stem + ext;
  }
  // The fallback, or "_" before a device name.
  if (name.empty()) {
    name = "file";
  } else {
    // Only the part before the first dot is tested, because Windows reserves device names whatever
    // follows: "nul.tar.gz" becomes "_nul.tar.gz".
    std::string_view first = std::string_view(name).substr(0, name.find('.'));
    if (!first.empty() && reserved_device(first)) name = "_" + name;
  }
  // The number, after the name and before its extension.
  if (n >= 1) {
    // With n = 2, "report.pdf" becomes "report (2).pdf" and "file" becomes "file (2)".
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name = fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
    else name = fmt::format("{} ({})", name, n);
  }
  // Last, so that no later change can bring a risky extension back: it is made harmless.
  if (auto dot = name.rfind('.'); dot != std::string::npos && risky_extension(std::string_view(name).substr(dot + 1)))
    name += ".txt";
  // For "setup.exe" attempt 0 gives "setup.exe.txt" and attempt 1 gives "setup (1).exe.txt".
  return name;
}

// Each attempt creates, writes, flushes, marks and closes, in that order. Only a taken name leads
// to another attempt; any other failure ends the save, and once the file exists it is removed as
// well.
ulo::Result<fs::path> save_task_file(const fs::path& folder, std::string_view name,
                                     std::span<const std::uint8_t> content, const TaskFileOptions& options) {
  // A folder written with a trailing slash has no file name, and its parent_path is the same
  // folder without the slash. Without this step the comparison below would reject every name in
  // such a folder.
  fs::path base = folder.has_filename() ? folder : folder.parent_path();
  for (unsigned n = 0; n < kTaskFileAttempts; ++n) {
    // Each attempt starts again from the server's name, so numbers do not pile up as "a (1) (2)".
    fs::path path = folder / task_file_name(name, n);
    // A second check, independent of the name cleaning: joining an absolute name would replace the
    // folder altogether.
    if (!path.has_parent_path() || path.parent_path() != base)
      return io_error(std::string(kLeavesFolder), std::errc::invalid_argument);
    // Create-new is the only guard against two jobs taking one name; a link in the way counts
    // as taken and is never followed. Never executable, whatever the name says.
    int fd = -1;
    if (int err = ulo::platform::raw::create_new_file(path, 0644, fd)) {
      if (err == EEXIST) continue;
      return sys_error(path, "creating", err);
    }
    // Captures fd by reference, so it sees the value current at the time of failure. The file at
    // path was created by this attempt, so removing it cannot delete someone else's.
    auto fail = [&](ulo::Error e) -> ulo::Error {
      ulo::platform::raw::close_fd(fd);
      (void)ulo::platform::raw::remove_file(path);
      return e;
    };
    int err = 0;
    if (!write_all(fd, content, err)) return fail(sys_error(path, "writing", err));
    // Flushing brings out write errors the system had delayed, while the file can still be removed
    // and the error reported.
    if (int e = ulo::platform::raw::sync_fd(fd)) return fail(sys_error(path, "flushing", e));
    std::string origin = options.origin_url ? *options.origin_url : ulo::server_base_url();
    auto marked = options.mark ? options.mark(path, fd, origin) : ulo::platform::mark_downloaded(path, fd, origin);
    if (!marked) return fail(marked.error());
    // Unsupported is an outcome, not an error, so the file stays and the save continues.
    if (*marked == ulo::platform::MarkOutcome::Unsupported)
      log::warn(log::kCore,
                "a task's file kept without its download mark: {}: the file system keeps no extended attributes",
                path.string());
    int closed = ulo::platform::raw::close_fd(fd);
    // The descriptor is given up even if closing failed. Resetting it keeps fail from closing the
    // same number again, which another thread may have been given by then.
    fd = -1;
    if (closed != 0) return fail(sys_error(path, "closing", closed));
    return path;
  }
  // Reached only when all the attempts, 0 to 999, found their name taken.
  return io_error(std::string(kThousandTaken), std::errc::file_exists);
}

// Name and content are held by value, so the job owns its bytes while it runs. It returns nothing:
// a missing folder or a failed save ends as a warning in the log.
void save_task_file_job(std::string name, std::vector<std::uint8_t> content, ulo::Result<fs::path> folder,
                        const TaskFileOptions& options) {
  if (!folder) {
    log::warn(log::kCore, "no Downloads folder for a task's file: {}", folder.error());
    return;
  }
  auto saved = save_task_file(*folder, name, content, options);
  if (saved) log::info(log::kCore, "a task's file saved: {} ({} bytes)", saved->string(), content.size());
  else log::warn(log::kCore, "a task's file could not be saved in Downloads: {}", saved.error());
}

}  // namespace ulo_lib
