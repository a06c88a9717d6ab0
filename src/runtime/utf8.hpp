#pragma once
// UTF-8: reading one sequence, the lossy repair, writing a scalar. Every reader of UTF-8 text
// outside the JSON reader decodes through `utf8_at`.
//
//   for (std::size_t i = 0; i < s.size();) { auto seq = enc::utf8_at(s, i); ...; i += seq.len; }
#include <cstddef>
#include <string>
#include <string_view>

namespace ulo::enc {

// One sequence read at a position of a text.
struct Utf8Seq {
  // The code point its bytes spell: the first byte's bits and those of the continuation bytes
  // that are there.
  char32_t cp = 0;
  // How many bytes the first byte announces: 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, else 4.
  std::size_t len = 1;
  // The first byte starts a sequence: it is no continuation byte (10xxxxxx) and below 0xF8.
  bool starts = false;
  // The text holds all `len` bytes.
  bool whole = false;
  // A valid sequence: it starts and is whole, each continuation byte is 10xxxxxx, it is the
  // shortest form, and it spells a scalar value (no surrogate, at most U+10FFFF).
  bool valid = false;
};
// The sequence at `s[i]` (i < s.size()).
Utf8Seq utf8_at(std::string_view s, std::size_t i);

// UTF-8 with every invalid sequence (bad lead or continuation byte, overlong form, surrogate,
// beyond U+10FFFF, cut short) replaced by U+FFFD, one per byte that starts no valid sequence.
std::string valid_utf8(std::string_view bytes);
// Appends the scalar as UTF-8 (the caller passes a valid scalar).
void append_utf8(std::string& out, char32_t cp);

}  // namespace ulo::enc
