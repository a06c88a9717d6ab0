/*
 * Table-driven checks of how settings text is read, clamped and written back. Each row is checked
 * on its own and prints its input on failure, so one run shows every row that breaks.
 */
#include <gtest/gtest.h>

#include "shell_model/settings_files.hpp"

using namespace ulo_lib::settings_files;

TEST(SettingsFiles, UloSize) {
  struct Row {
    std::string_view text;
    std::uint32_t want;
  };
  // A whole number outside 32 to 96 moves to the nearer bound, while text that is not a number
  // gives 54: "500" yields 96, "7.5" yields 54. The long rows sit on the signed 64-bit limits,
  // where the largest value still clamps to 96 and one more counts as unreadable.
  const Row rows[] = {
      {" 70\n", 70},
      {"+70", 70},
      {"70", 70},
      {"54", 54},
      {"32", 32},
      {"96", 96},
      {"20", 32},
      {"500", 96},
      {"-500", 32},
      {"-5", 32},
      {"0", 32},
      {"abc", 54},
      {"", 54},
      {"  \r\n", 54},
      {"+", 54},
      {"-", 54},
      {"7.5", 54},
      {"70px", 54},
      {"+-70", 54},
      {"7 0", 54},
      {"0x40", 54},
      {"9223372036854775807", 96},
      {"9223372036854775808", 54},
      {"-9223372036854775808", 32},
      {"-9223372036854775809", 54},
      {"99999999999999999999999", 54},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_ulo_size(r.text), r.want) << '"' << r.text << '"';
  EXPECT_EQ(clamp_ulo_size(20), 32u);
  EXPECT_EQ(clamp_ulo_size(200), 96u);
  EXPECT_EQ(clamp_ulo_size(-5), 32u);
  EXPECT_EQ(clamp_ulo_size(60), 60u);
  EXPECT_EQ(ulo_size_text(60), "60");
}

TEST(SettingsFiles, CompactMicrophoneMode) {
  struct Row {
    std::optional<std::string> text;
    bool compact;
    std::optional<std::string> mic;
    bool dictate;
  };
  // Every text goes through all three readers. Blank text must read as no microphone, just like an
  // absent setting.
  const Row rows[] = {
      {std::nullopt, false, std::nullopt, false},
      {"1\r\n", true, "1", false},
      {"0", false, "0", false},
      {"true", false, "true", false},
      {"11", false, "11", false},
      {"", false, std::nullopt, false},
      {" \t\n", false, std::nullopt, false},
      {"dictate\n", false, "dictate", true},
      {"Dictate", false, "Dictate", false},
      {"record", false, "record", false},
      {"  USB Mic#2 \n", false, "USB Mic#2", false},
  };
  for (const auto& r : rows) {
    auto name = r.text.value_or("<none>");
    EXPECT_EQ(read_compact(r.text), r.compact) << name;
    EXPECT_EQ(read_microphone(r.text), r.mic) << name;
    EXPECT_EQ(read_mode_is_dictate(r.text), r.dictate) << name;
  }
  EXPECT_EQ(compact_text(true), "1");
  EXPECT_EQ(compact_text(false), "0");
  EXPECT_EQ(setting_text_of_bytes("70"), "70");
  // The literal is split because a hex escape would otherwise swallow the digits after it. The
  // byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(setting_text_of_bytes("\xff"
                                  "70"),
            std::nullopt);
}
