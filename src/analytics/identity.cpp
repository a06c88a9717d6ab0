// The identity files and the operations around them.
#include "analytics/identity.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "analytics/analytics.hpp"
#include "platform/raw/files.hpp"
#include "runtime/encoding.hpp"
#include "runtime/folders.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace ulo::analytics {

namespace fs = std::filesystem;
namespace log = ulo::log;

namespace {

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; {0, 0} on a malformed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto seq = ulo::enc::utf8_at(s, i);
  // A zero length marks the failure, not the zero code point, because a NUL character also decodes
  // to 0 but with length 1. Both trimming loops stop on it, so malformed bytes stay in the text.
  if (!seq.starts || !seq.whole) return {0, 0};
  return {seq.cp, seq.len};
}

}  // namespace

std::optional<fs::path> analytics_file(const std::optional<fs::path>& app_dir, std::string_view name) {
  if (!app_dir) return std::nullopt;
  return *app_dir / std::string(name);
}

// The result is a view into the caller's bytes and lives no longer than they do. Blank text gives
// an empty view.
std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forwards.
  while (!s.empty()) {
    auto [c, n] = decode_at(s, 0);
    if (n == 0 || !is_white_space(c)) break;
    s.remove_prefix(n);
  }
  // Trailing: find the start of the last code point.
  while (!s.empty()) {
    std::size_t start = ulo::enc::utf8_boundary_at_or_before(s, s.size() - 1);
    auto [c, n] = decode_at(s, start);
    // The character must end exactly at the end of the text, or the cut would take the wrong
    // bytes. With "a" and U+3000 the size is 4, start is 1 and n is 3, so three bytes go and "a"
    // stays.
    if (n == 0 || start + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto read = ulo::folders::read_whole_file(path);
  // A missing file and a failed read both end here, so callers cannot tell them apart.
  if (!std::holds_alternative<std::string>(read)) return std::nullopt;
  std::string text = std::move(std::get<std::string>(read));
  if (!ulo::enc::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_id_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  // Copied out because `t` points into `text`, which ends with this call.
  return std::string(t);
}

void write_id_file(const fs::path& path, const std::string& text) {
  auto fail = [&](int err) {
    log::warn(log::kAnalytics, "keeping {}: {}", path.string(),
              std::error_code(err, std::generic_category()).message());
  };
  // A bare file name has no folder to make. A folder that already exists leaves `ec` clear.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      log::warn(log::kAnalytics, "keeping {}: {}", path.string(), ec.message());
      return;
    }
  }
  // A non-zero result is an errno value, which `fail` turns into the logged reason.
  if (int err = ulo::platform::raw::write_whole_file(path, text, 0644)) fail(err);
}

std::string make_install_id() { return ulo::enc::uuid_v4(); }

std::string new_install_id(const fs::path& path) {
  std::string id = make_install_id();
  write_id_file(path, id);
  return id;
}

void drop_stale_user_id(const std::optional<fs::path>& app_dir, const std::string& subject) {
  auto path = analytics_file(app_dir, "user-id");
  if (!path) return;
  // Only the stored side is trimmed: "abc" with a line end matches the subject "abc". Text that
  // cannot be read counts as stale and goes on to the removal.
  if (auto text = read_text_file(*path); text && trim_white_space(*text) == subject) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

void reset_identity(const std::shared_ptr<Analytics>& analytics, const std::optional<fs::path>& app_dir) {
  if (!analytics) return;
  if (auto user = analytics_file(app_dir, "user-id")) {
    std::error_code ec;
    fs::remove(*user, ec);
  }
  auto install = analytics_file(app_dir, "install-id");
  // Without the application folder the new id lives in memory only.
  const std::string id = install ? new_install_id(*install) : make_install_id();
  // Events built before this point keep the old distinct id, since each takes it when it is built.
  analytics->set_both(id);
}

}  // namespace ulo::analytics
