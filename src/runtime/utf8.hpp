#pragma once
// UTF-8: the one rule of what is valid (`utf8_valid_len`), reading one sequence, the length a
// first byte announces, cutting and counting at sequence boundaries, the check, the lossy repair,
// writing a scalar. Every reader of UTF-8 text (the JSON reader among them) checks, decodes and
// repairs through the functions below.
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
// The sequence at `s[i]` (i < s.size()); `valid` as `utf8_valid_len` decides.
Utf8Seq utf8_at(std::string_view s, std::size_t i);

// The length of the valid sequence at `s[i]` (i < s.size()), 1 to 4; or 0 when none starts there,
// with `bad` set to the length of the maximal subpart there (1 to 3): the longest start of a
// valid sequence, or the one byte that starts none. The lossy repair puts one U+FFFD for each.
std::size_t utf8_valid_len(std::string_view s, std::size_t i, std::size_t& bad);

// A continuation byte (10xxxxxx): one that starts no sequence.
constexpr bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length a first byte announces, as `utf8_at` reads it: 1 below 0x80, 2 for 110xxxxx, 3 for
// 1110xxxx, else 4 (a stray continuation byte and 0xF8.. as well).
std::size_t utf8_len(unsigned char lead);
// The same by thresholds alone: 1 below 0x80, 3 from 0xE0, 4 from 0xF0, else 2, so that a stray
// continuation byte is skipped together with the byte after it, as though it began a pair.
std::size_t utf8_len_stray_as_two(unsigned char lead);

// The largest offset at or before `at` where `s` can be cut without splitting a sequence: the
// nearest byte back that is no continuation byte, else 0; `s.size()` when `at` is past the end.
std::size_t utf8_boundary_at_or_before(std::string_view s, std::size_t at);

// The bytes that are no continuation byte: the code points of valid UTF-8. Of other bytes, a
// stray continuation byte counts none and every other byte one (a cut-short sequence one).
std::size_t utf8_count_scalars(std::string_view s);
// Where the non-continuation byte with index `n` (from 0) stands, else `s.size()`: the first `n`
// code points with all the continuation bytes that follow them end there.
std::size_t utf8_scalar_offset(std::string_view s, std::size_t n);

// The text is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);
// UTF-8 with every invalid sequence (bad lead or continuation byte, overlong form, surrogate,
// beyond U+10FFFF, cut short) replaced by U+FFFD, one for each maximal subpart: a sequence cut
// short becomes one U+FFFD, a byte that can start none one each.
std::string valid_utf8(std::string_view bytes);
// Appends the scalar as UTF-8 (the caller passes a valid scalar).
void append_utf8(std::string& out, char32_t cp);

}  // namespace ulo::enc
