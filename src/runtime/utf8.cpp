// UTF-8 read and written.
#include "runtime/utf8.hpp"

namespace ulo::enc {

// Needs `i < s.size()`. `cp` is gathered even from a cut or malformed sequence, so it is a real
// code point only when `valid` is set.
Utf8Seq utf8_at(std::string_view s, std::size_t i) {
  Utf8Seq seq;
  auto c = static_cast<unsigned char>(s[i]);
  seq.len = utf8_len(c);
  seq.starts = !is_utf8_continuation(c) && c < 0xF8;
  seq.whole = i + seq.len <= s.size();
  // The lead byte gives its payload bits, each following byte six more: E2 82 AC goes 0x2, 0x82,
  // 0x20AC.
  seq.cp = seq.len == 1 ? c : seq.len == 2 ? c & 0x1F : seq.len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < seq.len && i + k < s.size(); ++k)
    seq.cp = (seq.cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  std::size_t bad = 0;
  seq.valid = utf8_valid_len(s, i, bad) == seq.len;
  return seq;
}

// Returns the sequence's length, or 0 with `bad` set to the bytes to skip; `bad` means nothing on
// success. Needs `i < s.size()`.
std::size_t utf8_valid_len(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  // The first byte fixes how many continuation bytes follow and the range of the first of them
  // (which keeps out overlong forms, surrogates and what lies past U+10FFFF).
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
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
      // The offending byte is not skipped, as it may start a sequence itself: E2 82 41 gives 2,
      // and 41 is read next.
      bad = k;
      return 0;
    }
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Does not validate: a stray continuation byte such as 0x80 gives 4.
std::size_t utf8_len(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
}

std::size_t utf8_len_stray_as_two(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// Steps back over continuation bytes: in 61 E2 82 AC, 3 gives 1. Stops at 0 whatever is there.
std::size_t utf8_boundary_at_or_before(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  while (at > 0 && is_utf8_continuation(static_cast<unsigned char>(s[at]))) --at;
  return at;
}

// Counts the bytes that are not continuations, so malformed text is counted without an error.
std::size_t utf8_count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_utf8_continuation(c)) ++n;
  return n;
}

// `n` counts from zero; one at or past the scalar count gives the size.
std::size_t utf8_scalar_offset(std::string_view s, std::size_t n) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (n == 0) return i;
    --n;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t n = utf8_valid_len(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Each malformed run becomes one U+FFFD. `bad` is at least 1, so the loop always advances.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (std::size_t n = utf8_valid_len(s, i, bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// The value picks the length: 0x20AC takes three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace ulo::enc
