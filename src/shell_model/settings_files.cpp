/*
 * Reads the text of small settings into values and writes two of them back as text. No reader here
 * reports an error: a text that does not fit gives a fixed answer, such as the default size, off
 * or none. `setting_text_of_bytes` runs first and turns bytes that are not UTF-8 into none, which
 * the readers taking an optional treat like a missing file.
 */
#include "shell_model/settings_files.hpp"

#include <limits>

#include <fmt/format.h>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib::settings_files {

std::string_view trim_setting_text(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  // All blank or empty: past this check a last non-blank byte must exist, so `e` needs none.
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

std::uint32_t clamp_ulo_size(std::int64_t size) {
  // Compared while still signed and 64 bits wide: -1 gives 32, where narrowing first would give a
  // huge number and so 96.
  if (size < kMinUloSize) return kMinUloSize;
  if (size > kMaxUloSize) return kMaxUloSize;
  return static_cast<std::uint32_t>(size);
}

std::uint32_t parse_ulo_size(std::string_view text) {
  auto t = trim_setting_text(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return kDefaultUloSize;
  // Accumulated as a negative number so that the 64-bit minimum fits too.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefaultUloSize;
    int d = c - '0';
    // The division rounds toward zero, so this refuses exactly the digits that would pass the
    // minimum: after 922337203685477580 a final 8 still fits, a 9 does not.
    if (v < (min + d) / 10) return kDefaultUloSize;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "9223372036854775808" gives 54, while the same
    // digits with "-" clamp to 32.
    if (v == min) return kDefaultUloSize;
    v = -v;
  }
  return clamp_ulo_size(v);
}

std::string ulo_size_text(std::uint32_t size) { return fmt::format("{}", size); }

bool read_compact(const std::optional<std::string>& text) { return text && trim_setting_text(*text) == "1"; }

std::string compact_text(bool on) { return on ? "1" : "0"; }

std::optional<std::string> read_microphone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim_setting_text(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool read_mode_is_dictate(const std::optional<std::string>& text) {
  return text && trim_setting_text(*text) == "dictate";
}

std::optional<std::string> setting_text_of_bytes(std::string bytes) {
  if (!ulo::enc::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace ulo_lib::settings_files
