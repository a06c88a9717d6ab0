// Checking and repairing UTF-8 (the strict reader refuses what the lossy repair replaces).
#include "runtime/json_utf8.hpp"

#include "runtime/json.hpp"

namespace ulo::json {

namespace detail {

// Steps through bytes one sequence at a time: utf8_seq() judges the one at `i`, which must lie
// inside the string, and the loops move on by its result. utf8_lossy() puts one U+FFFD for each
// bad prefix, while is_valid_utf8() stops at the first. `bad` is at least 1, so the repair cannot
// stall.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // Narrowing the second byte rules out overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace detail

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = detail::utf8_seq(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += detail::kReplacement;
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = detail::utf8_seq(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

}  // namespace ulo::json
