#pragma once
// The UTF-8 rules the JSON reader and the lossy repair share.
#include <cstddef>
#include <string_view>

namespace ulo::json::detail {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` = the length of the maximal
// invalid prefix to replace by one U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad);

}  // namespace ulo::json::detail
