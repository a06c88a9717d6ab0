#include <gtest/gtest.h>

#include "runtime/encoding.hpp"
#include "runtime/utf8.hpp"

using namespace ulo;

TEST(Utf8, OneSequenceAtATime) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
    bool starts, whole, valid;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1, true, true, true},
      {"\xC3\xA9", 0xE9, 2, true, true, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true, true, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true, true, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, true, true},
      // Cut short: the bits that are there.
      {"\xE2\x82", 0x20AC >> 6, 3, true, false, false},
      {"\xC3", 0x03, 2, true, false, false},
      // Not a first byte: read as four.
      {"\x80", 0x00, 4, false, false, false},
      {std::string("\xBF\x80\x80\x80", 4), 0x07 << 18, 4, false, true, false},
      {"\xF8\x88\x80\x80", 0x8000, 4, false, true, false},
      // A continuation byte that is not one still lends its bits.
      {"\xC3\x29", (0x03 << 6) | 0x29, 2, true, true, false},
      // Overlong, surrogate, past U+10FFFF.
      {"\xC0\x80", 0x00, 2, true, true, false},
      {"\xE0\x80\xAF", 0x2F, 3, true, true, false},
      {"\xED\xA0\x80", 0xD800, 3, true, true, false},
      {"\xF4\x90\x80\x80", 0x110000, 4, true, true, false},
  };
  for (const auto& c : cases) {
    auto seq = enc::utf8_at(c.text, 0);
    EXPECT_EQ(seq.len, c.len) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.starts, c.starts) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.whole, c.whole) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.valid, c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(std::uint32_t(seq.cp), std::uint32_t(c.cp)) << testing::PrintToString(c.text);
  }
  // Read at a position inside a text.
  std::string mixed = "a\xC3\xA9z";
  EXPECT_EQ(std::uint32_t(enc::utf8_at(mixed, 1).cp), 0xE9u);
  EXPECT_EQ(enc::utf8_at(mixed, 3).len, 1u);
}

// The two readings of a first byte differ only on a stray continuation byte.
TEST(Utf8, LengthAFirstByteAnnounces) {
  struct Case {
    unsigned char lead;
    std::size_t len, stray_as_two;
  };
  const Case cases[] = {
      {0x00, 1, 1}, {0x7F, 1, 1}, {0x80, 4, 2}, {0xBF, 4, 2}, {0xC0, 2, 2}, {0xDF, 2, 2},
      {0xE0, 3, 3}, {0xEF, 3, 3}, {0xF0, 4, 4}, {0xF7, 4, 4}, {0xF8, 4, 4}, {0xFF, 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc::utf8_len(c.lead), c.len) << int(c.lead);
    EXPECT_EQ(enc::utf8_len_stray_as_two(c.lead), c.stray_as_two) << int(c.lead);
    EXPECT_EQ(enc::utf8_at(std::string(1, char(c.lead)), 0).len, c.len) << int(c.lead);
    EXPECT_EQ(enc::is_utf8_continuation(c.lead), c.lead >= 0x80 && c.lead < 0xC0) << int(c.lead);
  }
}

TEST(Utf8, CutAndCountAtBoundaries) {
  // "a" "é" "€" then a stray continuation byte: offsets 0, 1, 3, 6.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\x80";
  struct Cut {
    std::size_t at, boundary;
  };
  for (auto [at, boundary] :
       {Cut{0, 0}, Cut{1, 1}, Cut{2, 1}, Cut{3, 3}, Cut{4, 3}, Cut{5, 3}, Cut{6, 3}, Cut{7, 7}, Cut{100, 7}})
    EXPECT_EQ(enc::utf8_boundary_at_or_before(s, at), boundary) << at;
  EXPECT_EQ(enc::utf8_boundary_at_or_before("\x80\x80", 1), 0u);
  EXPECT_EQ(enc::utf8_boundary_at_or_before("", 0), 0u);

  struct Count {
    std::string text;
    std::size_t n;
  };
  const Count counts[] = {
      {"", 0}, {"abc", 3}, {s, 3}, {"\x80\x80", 0}, {"\xC3", 1}, {"\xFF\xF8", 2}, {"\xF0\x9F\x98\x80", 1},
  };
  for (const auto& c : counts) EXPECT_EQ(enc::utf8_count_scalars(c.text), c.n) << testing::PrintToString(c.text);

  struct Nth {
    std::string text;
    std::size_t n, at;
  };
  // The stray byte after the € counts none and stays with it.
  const Nth nths[] = {
      {s, 0, 0}, {s, 1, 1}, {s, 2, 3}, {s, 3, 7}, {s, 9, 7}, {"\x80z", 0, 1}, {"", 0, 0}, {"ab", 2, 2},
  };
  for (const auto& c : nths)
    EXPECT_EQ(enc::utf8_scalar_offset(c.text, c.n), c.at) << testing::PrintToString(c.text) << " " << c.n;
}

TEST(Utf8, RepairAndWriteRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> repairs = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : repairs) EXPECT_EQ(enc::valid_utf8(in), out) << testing::PrintToString(in);
  for (char32_t cp :
       {U'A', char32_t(0x7F), char32_t(0x80), char32_t(0xE9), char32_t(0xFF), char32_t(0x7FF), char32_t(0x800),
        char32_t(0x20AC), char32_t(0xFFFF), char32_t(0x10000), char32_t(0x1F600), char32_t(0x10FFFF)}) {
    std::string s;
    enc::append_utf8(s, cp);
    auto seq = enc::utf8_at(s, 0);
    EXPECT_TRUE(seq.valid);
    EXPECT_EQ(seq.len, s.size());
    EXPECT_EQ(std::uint32_t(seq.cp), std::uint32_t(cp));
  }
}

// The check and the repair follow one rule: a valid sequence stays; of the rest, each maximal
// subpart (the longest start of a valid sequence, else one byte) becomes one U+FFFD.
TEST(Utf8, OneReplacementForEachMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string what, in, repaired;
  };
  const std::vector<Case> cases = {
      {"valid of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Cut short, at the end or by a byte that continues nothing: one for the whole start.
      {"two bytes of three at the end", "ok\xE2\x82", "ok" + R},
      {"three bytes of four at the end", "\xF0\x9F\x98", R},
      {"one byte of two at the end", "\xC3", R},
      {"two of three, then ASCII", "\xE2\x82" "A", R + "A"},
      {"three of four, then a new sequence", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
      {"one of two, then a stray first byte", "\xC3\xC3", R + R},
      // Overlong forms: their first byte starts no valid sequence, or their second is out of range.
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R + R + R + R},
      // Surrogates and past U+10FFFF: the second byte is out of range.
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      // Stray bytes: one each.
      {"a stray continuation byte", "a\x80" "b", "a" + R + "b"},
      {"two stray continuation bytes", "\x80\xBF", R + R},
      {"bytes that start nothing", "\xF5\xFE\xFF", R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc::valid_utf8(c.in), c.repaired) << c.what;
    EXPECT_EQ(enc::is_valid_utf8(c.in), c.in == c.repaired) << c.what;
    EXPECT_TRUE(enc::is_valid_utf8(enc::valid_utf8(c.in))) << c.what;
    // The sequence reader agrees with the check at the first byte.
    std::size_t bad = 0;
    const std::size_t n = enc::utf8_valid_len(c.in, 0, bad);
    EXPECT_EQ(enc::utf8_at(c.in, 0).valid, n != 0) << c.what;
  }
}

TEST(Uuid, BytesCarryTheVersionAndVariant) {
  for (int i = 0; i < 200; ++i) {
    auto b = enc::uuid_v4_bytes();
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(b[6]) >> 4, 4);
    EXPECT_EQ(static_cast<unsigned char>(b[8]) >> 6, 2);
  }
  EXPECT_NE(enc::uuid_v4_bytes(), enc::uuid_v4_bytes());
}
