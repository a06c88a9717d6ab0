// The seam context's pure parts: clipboard cut, the wire form, program names, terminals, zones.
#include <gtest/gtest.h>

#include <string>

#include "lib/seam/seam.hpp"
#include "runtime/utf8.hpp"

using namespace ulo_lib::seam;
using ulo::enc::valid_utf8;

namespace {
// Checks the text rules of the seam context with plain inputs and expected results, mostly as
// tables, with no display, clipboard or clock. The functions under test get their input as
// arguments, even the time zone's sources, so a case doesn't depend on the machine it runs on. The
// limits count different things, scalars for the clipboard and UTF-16 units for titles, so the
// long inputs are built from characters of one to four bytes to tell these counts from bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
}  // namespace

// Each unit is one scalar, so kept is the smaller of n and 20,000 whatever its width: the
// four-byte emoji keeps 80,000 bytes.
TEST(SeamClipboardCut, CountsScalarsNotBytes) {
  struct Case {
    std::string unit;
    std::size_t n;
    std::size_t kept;
  } cases[] = {
      {"a", 20001, 20000},
      {"a", 20000, 20000},
      {"a", 5, 5},
      {"\xC3\xA9", 20001, 20000},          // é, two bytes
      {"\xE2\x82\xAC", 20001, 20000},      // €, three bytes
      {"\xF0\x9F\x98\x80", 20001, 20000},  // 😀, four bytes (two UTF-16 units)
      {"\xF0\x9F\x98\x80", 19999, 19999},
  };
  for (const auto& c : cases) {
    std::string text = repeat(c.unit, c.n);
    std::string cut = cut_to_scalars(text, kClipboardLimit);
    EXPECT_EQ(count_scalars(cut), c.kept) << c.unit << " x" << c.n;
    EXPECT_EQ(cut, repeat(c.unit, c.kept)) << c.unit << " x" << c.n;
  }
  EXPECT_EQ(cut_to_scalars("", kClipboardLimit), "");
  // A stray continuation byte counts as no scalar and stays with the one before it.
  EXPECT_EQ(count_scalars("a\x80\x80"
                          "b"),
            2u);
  // The cut falls where the second scalar starts, at b, so the stray bytes before it are kept. The
  // literal is split because \x80b would be read as a single escape.
  EXPECT_EQ(cut_to_scalars("a\x80\x80"
                           "b",
                           1),
            "a\x80\x80");
  // A lone lead byte does start a new scalar, so it is dropped here.
  EXPECT_EQ(cut_to_scalars("\xC3\xA9\xC3", 1), "\xC3\xA9");
}

TEST(SeamClipboardCut, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(valid_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(valid_utf8("\xC3"), "\xEF\xBF\xBD");                                  // cut short
  // After ED only 80 to 9F may follow, so A0 doesn't continue it and each of the three bytes is
  // replaced by itself.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(valid_utf8("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

TEST(SeamTitle, CutToUtf16UnitsKeepsWholeCharacters) {
  EXPECT_EQ(cut_to_utf16_units(repeat("a", 600), kTitleLimitUnits), repeat("a", 511));
  // A pair that would straddle the limit is left out whole.
  std::string t = repeat("a", 510) + "\xF0\x9F\x98\x80" + "b";
  // 510 units plus a pair make 512, one more than the 511 that fit. The cut ends there: the b
  // after the pair is not pulled forward to fill the free unit.
  EXPECT_EQ(cut_to_utf16_units(t, kTitleLimitUnits), repeat("a", 510));
  // 1,533 bytes but only 511 units, so nothing is cut.
  EXPECT_EQ(cut_to_utf16_units(repeat("\xE2\x82\xAC", 511), kTitleLimitUnits), repeat("\xE2\x82\xAC", 511));
}

TEST(SeamWire, GoldenJson) {
  SeamContext c;
  c.clipboard = "copied \"text\"\n";
  c.app = "gedit";
  c.title = "notes.txt \xE2\x80\x93 gedit";
  c.zone = "Europe/Paris";
  std::string out;
  ASSERT_TRUE(serialize_seam_context(c, out));
  // Quotes and the newline are escaped, while the dash stays as raw UTF-8.
  EXPECT_EQ(out, R"({"type":"context","clipboard":"copied \"text\"\n","app":"gedit","title":"notes.txt )"
                 "\xE2\x80\x93"
                 R"( gedit","field":"","style":"","gate":true,"zone":"Europe/Paris"})");

  SeamContext empty;
  // Here out still holds the first result, so the comparison also shows that the writer replaces
  // it and doesn't append.
  ASSERT_TRUE(serialize_seam_context(empty, out));
  EXPECT_EQ(out,
            R"({"type":"context","clipboard":"","app":"","title":"","field":"","style":"","gate":true,"zone":""})");
}

// A caller may rely on out being unchanged after a failure, with no half-written JSON in it.
TEST(SeamWire, InvalidTextIsTheWritersError) {
  SeamContext c;
  c.title = "\xFF";
  std::string out = "untouched";
  auto r = serialize_seam_context(c, out);
  EXPECT_FALSE(r);
  EXPECT_EQ(out, "untouched");
}

// The name starts after the last slash of either kind, and one .exe at the very end is removed in
// any letter case. A file called just .exe keeps its name, as nothing would be left of it, and a
// path that ends in a slash gives an empty name.
TEST(SeamProgramName, FolderAndExeEnding) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/bin/gedit", "gedit"},
      {"C:\\Program Files\\Editor\\notepad.exe", "notepad"},
      {"C:\\Tools\\APP.EXE", "APP"},
      {"/opt/x/Mixed.ExE", "Mixed"},
      {"/opt/x/tool.exe.bak", "tool.exe.bak"},
      {"/opt/x/.exe", ".exe"},
      {"a.exe", "a"},
      {"plain", "plain"},
      {"/a/b/", ""},
      {"", ""},
      {"/mixed\\seps/final.exe", "final"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_name(c.path), c.name) << c.path;
}

// The words match anywhere in the name and in any case, so Bigfoot counts as a terminal because of
// foot. Lower-casing covers more than ASCII, as the Kelvin sign shows.
TEST(SeamTerminal, WordsInsideTheName) {
  struct Case {
    const char* name;
    bool terminal;
  } cases[] = {
      {"gnome-terminal-server", true},
      {"xterm", true},
      {"Konsole", true},
      {"kitty", true},
      {"ALACRITTY", true},
      {"wezterm-gui", true},
      {"ghostty", true},
      {"tilix", true},
      {"guake", true},
      {"foot", true},
      {"urxvt", true},
      {"WindowsTerminal", true},
      {"conhost-Console", true},
      {"Bigfoot", true},
      {"gedit", false},
      {"firefox-esr", false},
      {"", false},
      {"code", false},
      {"T\xC3\x89RM", false},  // É is not e
      {"\xE2\x84\xAA"
       "itty",
       true},  // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_name(c.name), c.terminal) << c.name;
}

// An empty variable or a blank first line in the file passes the choice on to the next source. A
// leading colon is dropped, and a path counts only by what follows zoneinfo/, so /etc/some-file
// gives no zone. Of the file, only the first line is used, with its outer spaces removed.
TEST(SeamZone, EnvironmentThenFileThenLink) {
  using O = std::optional<std::string_view>;
  struct Case {
    O tz, file, link;
    const char* zone;
  } cases[] = {
      {"Europe/Paris", "Etc/UTC\n", "/usr/share/zoneinfo/Asia/Tokyo", "Europe/Paris"},
      {":America/New_York", std::nullopt, std::nullopt, "America/New_York"},
      {"/usr/share/zoneinfo/Europe/Berlin", std::nullopt, std::nullopt, "Europe/Berlin"},
      {"", "Etc/UTC\n", std::nullopt, "Etc/UTC"},
      {std::nullopt, "  Africa/Lagos  \nsecond line", std::nullopt, "Africa/Lagos"},
      {std::nullopt, "\n", "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {std::nullopt, std::nullopt, "../usr/share/zoneinfo/Australia/Perth", "Australia/Perth"},
      {std::nullopt, std::nullopt, "/etc/some-file", ""},
      {"/etc/odd", std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_zone_from(c.tz, c.file, c.link), c.zone)
        << (c.tz ? *c.tz : "-") << " | " << (c.link ? *c.link : "-");
}
