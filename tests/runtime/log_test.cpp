// The log capture that tests read (and the exact-line check beside it): what it sees while it
// lives, exact lines against parts of lines, and nothing once it is gone.
#include <gtest/gtest.h>

#include <optional>

#include "runtime/log.hpp"
#include "support/log_lines.hpp"

using ulo_test::has_line;

namespace ulog = ulo::log;

TEST(LogCapture, ExactLinesAndPartsOfLines) {
  ulog::Capture cap;
  ulog::warn(ulog::kCore, "seam: app {} clipboard {} chars", "gedit", 5);
  struct Case {
    const char* text;
    bool line;
    bool part;
  } cases[] = {
      {"seam: app gedit clipboard 5 chars", true, true},
      {"seam: app gedit", false, true},
      {"clipboard 5 chars", false, true},
      {"seam: app gedit clipboard 5 chars ", false, false},
      {"seam: app firefox", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_line(cap, c.text), c.line) << c.text;
    EXPECT_EQ(cap.contains(c.text), c.part) << c.text;
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ulog::Level::Warn);
  EXPECT_EQ(lines[0].target, ulog::kCore);
}

TEST(LogCapture, SeesOnlyWhatIsLoggedWhileItLives) {
  ulog::info(ulog::kCore, "before the capture");
  std::optional<ulog::Capture> cap(std::in_place);
  ulog::info(ulog::kCore, "during the capture");
  EXPECT_FALSE(has_line(*cap, "before the capture"));
  EXPECT_TRUE(has_line(*cap, "during the capture"));
  ulog::debug(ulog::kCore, "a debug line");  // below the level: dropped
  EXPECT_FALSE(cap->contains("a debug line"));
  cap.reset();
  ulog::info(ulog::kCore, "after the capture");  // no sink left to reach
  ulog::Capture next;
  EXPECT_FALSE(next.contains("the capture"));
}
