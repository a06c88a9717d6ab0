// UTF-8 read and written.
#include "runtime/utf8.hpp"

namespace ulo::enc {

Utf8Seq utf8_at(std::string_view s, std::size_t i) {
  Utf8Seq seq;
  auto c = static_cast<unsigned char>(s[i]);
  seq.len = utf8_len(c);
  seq.starts = !is_utf8_continuation(c) && c < 0xF8;
  seq.whole = i + seq.len <= s.size();
  seq.cp = seq.len == 1 ? c : seq.len == 2 ? c & 0x1F : seq.len == 3 ? c & 0x0F : c & 0x07;
  bool continued = true;
  for (std::size_t k = 1; k < seq.len && i + k < s.size(); ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if (!is_utf8_continuation(cc)) continued = false;
    seq.cp = (seq.cp << 6) | (cc & 0x3F);
  }
  if (seq.starts && seq.whole && continued) {
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    seq.valid = seq.cp >= kMin[seq.len] && seq.cp <= 0x10FFFF && !(seq.cp >= 0xD800 && seq.cp <= 0xDFFF);
  }
  return seq;
}

std::size_t utf8_len(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
}

std::size_t utf8_len_stray_as_two(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

std::size_t utf8_boundary_at_or_before(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  while (at > 0 && is_utf8_continuation(static_cast<unsigned char>(s[at]))) --at;
  return at;
}

std::size_t utf8_count_non_continuation(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_utf8_continuation(c)) ++n;
  return n;
}

std::size_t utf8_nth_non_continuation(std::string_view s, std::size_t n) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (n == 0) return i;
    --n;
  }
  return s.size();
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto seq = utf8_at(s, i);
    if (seq.valid) {
      out.append(s.substr(i, seq.len));
      i += seq.len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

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
