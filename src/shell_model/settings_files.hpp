#pragma once
// How the small settings files' texts read ("compact", "ulo-size", "microphone", "mode"), and
// how the ulo size is written. Every reader trims white space first; a file that is not valid
// UTF-8 counts as unreadable (the caller then passes none).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulo_lib::settings_files {

inline constexpr std::uint32_t kDefaultUloSize = 54;
inline constexpr std::uint32_t kMinUloSize = 32;
inline constexpr std::uint32_t kMaxUloSize = 96;

// Leading and trailing white space removed (space, tab, CR, LF, VT, FF).
std::string_view trim_setting_text(std::string_view text);

// A signed decimal integer (one optional sign, digits only) clamped to 32..96; 54 otherwise.
std::uint32_t parse_ulo_size(std::string_view text);
// Any signed 64-bit size clamped to 32..96.
std::uint32_t clamp_ulo_size(std::int64_t size);
// The file's content for a size: decimal digits.
std::string ulo_size_text(std::uint32_t size);

// None when the file is missing or unreadable.
bool read_compact(const std::optional<std::string>& text);                           // exactly "1" after trimming
std::string compact_text(bool on);                                                   // "1" / "0"
std::optional<std::string> read_microphone(const std::optional<std::string>& text);  // none = system default
bool read_mode_is_dictate(const std::optional<std::string>& text);                   // exactly "dictate"
// Whole-file text as the readers take it: none when not valid UTF-8.
std::optional<std::string> setting_text_of_bytes(std::string bytes);

}  // namespace ulo_lib::settings_files
