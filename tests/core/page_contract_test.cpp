// The page contract: every event the native side sends is one the page knows, and each event's
// payload writer gives the shape the page reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "lib/base/page_events.hpp"

namespace {

using namespace ulo_lib;

// Every text of the page's sources (web/src, tests aside).
std::string page_sources() {
  const char* top = std::getenv("ULO_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(top ? top : ".") / "web" / "src";
  std::string all;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto p = e.path().string();
    if (!e.is_regular_file() || p.find(".test.") != std::string::npos) continue;
    if (e.path().extension() != ".ts" && e.path().extension() != ".tsx") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST(PageContract, ThePageKnowsEveryEventAndEachIsListedOnce) {
  const std::string page = page_sources();
  ASSERT_FALSE(page.empty()) << "no page sources found";
  // Sent for a window whose page is not in web/src yet (the settings window's microphone list).
  const std::set<std::string_view> for_other_pages = {event::mics};
  std::set<std::string_view> seen;
  for (auto name : event::all) {
    EXPECT_TRUE(name.starts_with("ulo:")) << name;
    EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
    const std::string quoted = "'" + std::string(name) + "'";
    const std::string dquoted = "\"" + std::string(name) + "\"";
    const bool named = page.find(quoted) != std::string::npos || page.find(dquoted) != std::string::npos;
    if (for_other_pages.count(name)) continue;
    EXPECT_TRUE(named) << name << " is sent but the page never names it";
  }
}

TEST(PageContract, PayloadWritersGiveTheShapesThePageReads) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {payload::text("a \"b\""), R"({"text":"a \"b\""})"},
      {payload::inside(true), R"({"inside":true})"},
      {payload::inside(false), R"({"inside":false})"},
      {payload::mic_chunk("AAA=", 48000), R"({"data":"AAA=","rate":48000})"},
      {payload::generation(7), R"({"gen":7})"},
      {payload::null(), "null"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
