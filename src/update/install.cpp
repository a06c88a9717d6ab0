/*
 * Turns a downloaded gzip-compressed tar into an installed version and later clears out the old
 * ones. The package is unpacked and parsed in memory first. The entries are then written to a
 * hidden folder under "versions", which is moved to its version name before the "current" link is
 * pointed at it. That link is the state the later steps share: the restart lookup resolves it to a
 * program, and the removal of old versions acts only when the running program is the one it leads
 * to.
 */
#include "update/install.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/raw/files.hpp"
#include "runtime/encoding.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"
#include "runtime/version.hpp"

namespace ulo_update {

namespace fs = std::filesystem;
namespace raw = ulo::platform::raw;
using ulo::Error;
using ulo::Result;

namespace {

// Takes the code as an argument instead of reading errno, because the raw calls return it (zero
// means success) and filesystem errors carry it in ec.value().
Error os_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

// An octal or base-256 number field of a tar header.
std::optional<std::uint64_t> tar_number(std::string_view f) {
  // A set top bit in the first byte marks base-256: the other seven bits and the following bytes
  // form one big-endian number, so a field ending in 0x02 0x00 with zeros between reads as 512.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x7F;
    for (std::size_t i = 1; i < f.size(); ++i) {
      // The next shift would push set bits out of the 64, so the number is refused instead of
      // wrapping.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  // Octal text may have leading blanks. "00000001000" gives 8 to the power of 3, that is 512.
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
    any = true;
  }
  // After the digits only blanks and NULs may follow, so "644x" gives none, not 644.
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  // A field of blanks or NULs alone counts as zero; none is kept for unreadable or overflowing
  // fields.
  if (!any) return 0;
  return v;
}

// Header text is padded with NULs, but a name that fills its whole field has no NUL at the end, so
// the full width is then the value.
std::string_view c_field(std::string_view f) {
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// The "path" record of a pax extended header, if any.
Result<std::optional<std::string>> pax_path(std::string_view data) {
  // Each record is "length key=value" plus a newline, and the length counts itself, the blank and
  // the newline. In "12 path=abc\n" the blank is at 2, so the record is the 8 bytes from offset 3.
  // A later "path" record replaces an earlier one.
  std::optional<std::string> path;
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) return Error("the update archive has a damaged pax header");
    std::size_t len = 0;
    for (std::size_t i = 0; i < sp; ++i) {
      // Stopping once len exceeds the data keeps a long run of digits from overflowing it.
      if (data[i] < '0' || data[i] > '9' || len > data.size())
        return Error("the update archive has a damaged pax header");
      len = len * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    // The first test also keeps len - sp - 2 below from wrapping under zero.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n')
      return Error("the update archive has a damaged pax header");
    auto record = data.substr(sp + 1, len - sp - 2);
    auto eq = record.find('=');
    if (eq == std::string_view::npos) return Error("the update archive has a damaged pax header");
    auto key = record.substr(0, eq);
    if (key == "path") path = std::string(record.substr(eq + 1));
    // These keys describe links or sparse files, whose stored bytes are not simply the file's
    // content.
    if (key == "linkpath" || key == "GNU.sparse.name" || key == "GNU.sparse.major")
      return Error("the update archive holds a link or special file");
    data.remove_prefix(len);
  }
  return path;
}

// With no slash and no leading dot, the version stays a single component directly under "versions"
// and can never equal "..", nor the dotted name of a folder still being filled.
bool safe_folder_name(std::string_view v) {
  if (v.empty() || v.size() > 200 || v[0] == '.') return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+')) return false;
  return true;
}

// Create-new in the unpacked version's fresh folder, not write_file_atomic: the folder's rename is
// the step that makes the version appear whole.
Result<void> write_file(const fs::path& p, std::string_view data, std::uint32_t mode) {
  // Only the execute bits of the archive's mode matter: 0700 becomes 0755 and 0640 becomes 0644. A
  // failure may leave a partial file, which the caller removes with the whole folder.
  int fd = -1;
  if (int err = raw::create_new_file(p, (mode & 0111) ? 0755 : 0644, fd))
    return os_error(fmt::format("writing {}", p.string()), err);
  if (int err = raw::write_all(fd, data.data(), data.size())) {
    raw::close_fd(fd);
    return os_error(fmt::format("writing {}", p.string()), err);
  }
  if (int err = raw::sync_fd(fd)) {
    raw::close_fd(fd);
    return os_error(fmt::format("writing {}", p.string()), err);
  }
  // The close result counts too, since some file systems report a failed write only then.
  if (int err = raw::close_fd(fd)) return os_error(fmt::format("writing {}", p.string()), err);
  return {};
}

Result<void> unpack_into(const fs::path& dir, const std::vector<TarEntry>& entries) {
  for (const auto& e : entries) {
    if (e.path.empty()) continue;  // the folder itself
    fs::path target = dir / e.path;
    std::error_code ec;
    if (e.type == TarEntry::Type::Dir) {
      fs::create_directories(target, ec);
      if (ec) return os_error(fmt::format("making {}", target.string()), ec.value());
      continue;
    }
    // An archive need not list a folder before the files in it, so parents are made here; a folder
    // that already exists is no error.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error(fmt::format("making {}", target.parent_path().string()), ec.value());
    if (auto w = write_file(target, e.data, e.mode); !w) return w.error();
  }
  return {};
}

std::string random_suffix() { return ulo::enc::hex(ulo::enc::random_bytes(6)); }

}  // namespace

// Adding 16 to the window bits makes zlib accept the gzip format only and check its trailer.
// Returns the whole output or an error, never a part.
Result<std::string> gunzip_bounded(std::string_view gz, std::size_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("the decompressor could not be started");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = rc == Z_BUF_ERROR ? "the compressed stream ends early" : (zs.msg ? zs.msg : "damaged data");
      inflateEnd(&zs);
      return Error(rc == Z_BUF_ERROR ? "the update package is incomplete: " + why
                                     : "the update package is damaged: " + why);
    }
    std::size_t got = sizeof buf - zs.avail_out;
    // Checked before the append, so out never grows past max_out, however well the input
    // compresses. Exactly max_out bytes are still accepted.
    if (out.size() + got > max_out) {
      inflateEnd(&zs);
      return Error(fmt::format("the update package unpacks to more than {} bytes", max_out));
    }
    out.append(buf, got);
    // No input left and nothing produced means another round could not advance; without this exit
    // a truncated stream might keep the loop going.
    if (rc != Z_STREAM_END && zs.avail_in == 0 && got == 0) {
      inflateEnd(&zs);
      return Error("the update package is incomplete: the compressed stream ends early");
    }
  }
  std::size_t left = zs.avail_in;
  inflateEnd(&zs);
  // zlib stops at the end of the first gzip member, so a second member or padding shows up here as
  // unread input.
  if (left != 0) return Error("the update package has bytes after its compressed archive");
  return out;
}

// Rebuilds the path from its components, dropping empty ones and ".": "./a//b/" becomes "a/b", and
// "./" becomes empty. Any ".." is refused, even in "a/../b", while "a..b" is an ordinary name.
Result<std::string> safe_entry_path(std::string_view name) {
  if (name.starts_with('/')) return Error(fmt::format("the update archive holds an absolute path: {}", name));
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto comp = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp == "..") return Error(fmt::format("the update archive holds a path that leaves its folder: {}", name));
    if (!comp.empty() && comp != ".") {
      if (!out.empty()) out += '/';
      out += comp;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Walks the archive in 512-byte blocks. Name headers ('L' and 'x') only set long_name for the
// entry after them, and the first all-zero block ends the walk. Running out of blocks before it
// means a truncated archive.
Result<std::vector<TarEntry>> read_tar(std::string_view tar, std::size_t max_entries) {
  std::vector<TarEntry> out;
  std::optional<std::string> long_name;
  std::size_t off = 0;
  bool ended = false;
  while (off + 512 <= tar.size()) {
    std::string_view h = tar.substr(off, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    // The checksum counts its own field as blanks.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto want = tar_number(h.substr(148, 8));
    if (!want || *want != sum) return Error("the update archive is damaged: a header's checksum is wrong");
    auto size = tar_number(h.substr(124, 12));
    if (!size) return Error("the update archive is damaged: a size is unreadable");
    const std::size_t data_at = off + 512;
    // The loop condition guarantees data_at <= tar.size(), so the subtraction cannot wrap.
    // Bounding the size here also keeps the cast and the rounding below from overflowing.
    if (*size > tar.size() - data_at) return Error("the update archive is incomplete");
    std::string_view data = tar.substr(data_at, static_cast<std::size_t>(*size));
    // Data is padded to whole blocks: 513 bytes take up 1024, and 0 bytes take none.
    off = data_at + static_cast<std::size_t>((*size + 511) / 512 * 512);
    if (off > tar.size()) return Error("the update archive is incomplete");

    const char type = h[156];
    std::string name(c_field(h.substr(0, 100)));
    // Five bytes are compared because what follows "ustar" differs between the POSIX and GNU
    // formats.
    if (h.substr(257, 5) == "ustar") {
      std::string prefix(c_field(h.substr(345, 155)));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (type == 'L') {  // GNU long name of the next entry
      long_name = std::string(c_field(data));
      continue;
    }
    if (type == 'x') {  // pax header of the next entry
      auto p = pax_path(data);
      if (!p) return p.error();
      if (*p) long_name = std::move(**p);
      continue;
    }
    if (type == 'g') continue;  // global pax header: nothing we use
    // Replaces the header's name, prefix included, and clears long_name so that it serves one
    // entry only.
    if (long_name) name = *std::exchange(long_name, std::nullopt);

    TarEntry e;
    // NUL is the older mark for a regular file. As links are refused, no entry can be written
    // through a link that an earlier one made.
    if (type == '0' || type == '\0') e.type = TarEntry::Type::File;
    else if (type == '5') e.type = TarEntry::Type::Dir;
    else return Error(fmt::format("the update archive holds a link or special file: {}", name));
    auto path = safe_entry_path(name);
    if (!path) return path.error();
    // An empty path is fine for a folder such as "./", which unpack_into skips, but a file needs a
    // name.
    if (e.type == TarEntry::Type::File && path->empty())
      return Error(fmt::format("the update archive holds a file without a name: {}", name));
    e.path = std::move(*path);
    auto mode = tar_number(h.substr(100, 8));
    e.mode = mode ? static_cast<std::uint32_t>(*mode & 07777) : 0644;
    if (e.type == TarEntry::Type::File) e.data = data;
    out.push_back(std::move(e));
    if (out.size() > max_entries)
      return Error(fmt::format("the update archive holds more than {} entries", max_entries));
  }
  if (!ended) return Error("the update archive is incomplete");
  return out;
}

std::optional<fs::path> default_install_root() {
  // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules ask, and the home folder is
  // used instead.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / ulo::kIdentifier;
  auto home = ulo::folders::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / ulo::kIdentifier;
}

// Returns the program's path inside the new version folder. Until the last rename succeeds,
// "current" still leads to the previous version, so a failure at any earlier step leaves that one
// in use.
Result<fs::path> install_update(const AvailableUpdate& update, std::string_view package,
                                const UpdaterSettings& settings) {
  if (package.size() < 2 || static_cast<unsigned char>(package[0]) != 0x1F ||
      static_cast<unsigned char>(package[1]) != 0x8B)
    return Error("invalid updater binary format");
  if (!safe_folder_name(update.version))
    return Error(fmt::format("the version {} cannot name a folder", update.version));
  fs::path root = settings.install_root;
  if (root.empty()) {
    auto r = default_install_root();
    if (!r) return Error("the user's data folder cannot be found");
    root = *r;
  }

  // Everything is read and checked before anything is written.
  auto tar = gunzip_bounded(package, settings.max_unpacked_bytes);
  if (!tar) return tar.error();
  auto entries = read_tar(*tar);
  if (!entries) return entries.error();
  bool has_program = false;
  // The comparison works on cleaned paths, so an entry stored with a leading "./" matches as well.
  for (const auto& e : *entries)
    if (e.type == TarEntry::Type::File && e.path == kProgramFile) has_program = true;
  if (!has_program) return Error("binary for the current target not found in the archive");

  const fs::path versions = root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return os_error(fmt::format("making {}", versions.string()), ec.value());

  // Made inside "versions" so that the later move stays on one file system, where a rename can
  // work. If the process dies midway, remove_old_versions later takes the leftover for an old
  // version and deletes it.
  std::string tmpl = (versions / fmt::format(".incoming-{}-XXXXXX", update.version)).string();
  if (int err = raw::make_unique_folder(tmpl))
    return os_error(fmt::format("making a folder in {}", versions.string()), err);
  const fs::path incoming = tmpl;
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(incoming, ignored);
  };
  if (auto u = unpack_into(incoming, *entries); !u) {
    cleanup();
    return u.error();
  }
  // The program must run whatever mode the archive gave it.
  (void)raw::set_mode(incoming / kProgramFile, 0755);

  const fs::path dest = versions / update.version;
  // symlink_status does not follow links, so even a dangling link under this name counts as
  // present and takes the exchange branch.
  if (fs::exists(fs::symlink_status(dest))) {
    // The same version unpacked before: swap the folders in one step, then drop the old copy.
    if (int err = raw::exchange_paths(incoming, dest)) {
      cleanup();
      return os_error(fmt::format("replacing {}", dest.string()), err);
    }
    // After the exchange the incoming name holds the previous copy, so the same cleanup now
    // deletes that one.
    cleanup();
  } else if (int err = raw::rename_path(incoming, dest)) {
    cleanup();
    return os_error(fmt::format("moving the new version to {}", dest.string()), err);
  }

  // The switch: a new link under a temporary name, renamed over "current".
  const fs::path link_tmp = root / fmt::format(".current-{}", random_suffix());
  // The link text is relative to root, for example "versions/0.4.46", so it still resolves if the
  // whole root is moved.
  const std::string link_to = (fs::path("versions") / update.version).string();
  if (int err = raw::make_symlink(link_to, link_tmp)) return os_error(fmt::format("making {}", link_tmp.string()), err);
  // A symlink cannot be made over an existing name, but a rename replaces it in one step, so
  // "current" is never absent during a switch. On failure the new version folder stays, and a
  // repeated install exchanges it.
  if (int err = raw::rename_path(link_tmp, root / "current")) {
    (void)raw::remove_file(link_tmp);
    return os_error(fmt::format("switching {} to {}", (root / "current").string(), update.version), err);
  }
  return dest / kProgramFile;
}

// Resolving "current" gives the path in the version folder itself, which keeps naming the same
// version if the link is switched afterwards. None when the program is missing, not a regular file
// or not executable.
std::optional<fs::path> restart_target(const fs::path& install_root) {
  std::error_code ec;
  fs::path p = install_root / "current" / kProgramFile;
  if (!fs::is_regular_file(p, ec) || !raw::is_executable(p)) return std::nullopt;
  auto real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

// Looks in the default root only; an install made with its own install_root needs the overload
// that takes the folder.
std::optional<fs::path> restart_target() {
  auto root = default_install_root();
  if (!root) return std::nullopt;
  return restart_target(*root);
}

std::optional<fs::path> running_program() {
  auto p = ulo::platform::running_program();
  if (p.empty()) return std::nullopt;
  return fs::path(p);
}

// Deletes nothing unless every check passes; a failed check returns an empty result, not an error.
OldVersions remove_old_versions(const fs::path& install_root, const fs::path& running) {
  OldVersions out;
  std::error_code ec;
  const fs::path versions = install_root / "versions";
  if (!fs::is_directory(fs::symlink_status(versions, ec))) return out;
  const auto real_versions = fs::canonical(versions, ec);
  if (ec) return out;
  const auto active = fs::canonical(install_root / "current", ec);
  // "current" must lead to a direct child of "versions", or its name would not tell which folder
  // to keep.
  if (ec || active.parent_path() != real_versions) return out;
  const auto program = fs::canonical(active / kProgramFile, ec);
  if (ec) return out;
  const auto self = fs::canonical(running, ec);
  // After an update but before the restart, 0.4.45 may still be running while "current" leads to
  // 0.4.46. The paths then differ and the folder in use is kept.
  if (ec || self != program) return out;

  const auto active_name = active.filename();
  // Names are gathered first because deleting during the walk could change what the iterator sees.
  // Plain files and links are left out.
  std::vector<fs::path> old;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == active_name) continue;
    std::error_code st_ec;
    if (fs::is_directory(it->symlink_status(st_ec)) && !st_ec) old.push_back(it->path());
  }
  for (const auto& p : old) {
    std::error_code rm_ec;
    // remove_all takes links as entries of their own: it never descends through one.
    fs::remove_all(p, rm_ec);
    const auto name = p.filename().string();
    // One folder that cannot be removed is recorded and the rest are still tried.
    if (rm_ec) {
      out.failed.emplace_back(name, rm_ec.message());
      ulo::log::warn(kUpdaterLog, "removing the old version folder {}: {}", name, rm_ec.message());
    } else {
      out.removed.push_back(name);
      ulo::log::info(kUpdaterLog, "old version folder {} removed", name);
    }
  }
  return out;
}

}  // namespace ulo_update
