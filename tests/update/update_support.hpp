#pragma once
// Fixtures of the updater tests: temporary folders, minisign keys made with `minisign -G -W`,
// signatures made with `minisign -S`, and tar.gz packages built byte by byte (so that hostile
// entries can be made too).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/encoding.hpp"
#include "support/commands.hpp"

namespace ulo_test {

class TempDir {
public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "ulo-update-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("writing " + p.string());
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// A key pair made by minisign itself.
struct MinisignKey {
  std::filesystem::path pub, sec;
  explicit MinisignKey(const std::filesystem::path& dir, std::string_view name = "key") {
    pub = dir / fmt::format("{}.pub", name);
    sec = dir / fmt::format("{}.sec", name);
    if (run(fmt::format("minisign -G -W -p {} -s {}", pub.string(), sec.string())) != 0)
      throw std::runtime_error("minisign -G failed");
  }
  // The setting's form: base64 of the public-key file.
  std::string pubkey_text() const { return ulo::enc::base64_encode(read_file(pub)); }
  // Signs `file` into `file.minisig` (prehashed, or legacy); the base64 of the signature file.
  std::string sign(const std::filesystem::path& file, bool legacy = false, std::string_view comment = "release") const {
    auto sig = file.string() + ".minisig";
    if (run(fmt::format("minisign -S {} -s {} -m {} -x {} -t '{}'", legacy ? "-l" : "", sec.string(), file.string(),
                        sig, comment)) != 0)
      throw std::runtime_error("minisign -S failed");
    return ulo::enc::base64_encode(read_file(sig));
  }
};

// `minisign -V` on the same files: true when it accepts.
inline bool minisign_accepts(const std::filesystem::path& pub, const std::filesystem::path& file,
                             const std::filesystem::path& sig) {
  return run(fmt::format("minisign -V -q -p {} -m {} -x {}", pub.string(), file.string(), sig.string())) == 0;
}

// One tar entry, written as a ustar header plus data.
struct TarSpec {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symlink, '3' char device, '6' fifo, ...
  std::string data;
  unsigned mode = 0644;
  std::string link;  // the link target
};

inline std::string tar_bytes(const std::vector<TarSpec>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(e.data.size()));
    std::snprintf(h + 136, 12, "%011lo", 0ul);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  if (end) out.append(1024, '\0');
  return out;
}

inline std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A program folder as a package: "ulo" (a shell script) and a data file.
inline std::string program_package(std::string_view script, std::string_view version) {
  return gzip(tar_bytes({{"./", '5', "", 0755},
                         {"./ulo", '0', std::string(script), 0755},
                         {"./share/", '5', "", 0755},
                         {"./share/version.txt", '0', std::string(version), 0644}}));
}

}  // namespace ulo_test
