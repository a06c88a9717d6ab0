/*
 * Checks how custom hotkeys are kept in hotkeys.json, first as pure text and then on disk. Parsing
 * gives either a key map or an error text, and writing gives a fixed form that parses back to the
 * same map. The disk tests save and load in a temporary folder of their own and capture the log,
 * because a failed load returns an empty map and only the log tells it from a missing file. A
 * failed save returns a text for the caller as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hotkeys/hotkeys_file.hpp"
#include "runtime/log.hpp"

using namespace ulo_lib::hotkeys;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder for one test and removes it with its contents at the end, also when an
// assertion leaves the test early.
struct TempFolder {
  fs::path dir;
  TempFolder() {
    // mkdtemp replaces the six X's in place, so it needs a writable string that ends in them.
    std::string tmpl = (fs::temp_directory_path() / "hotkeys-file-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Binary mode keeps the bytes exactly as given. The stream is a temporary, so the file is
  // flushed and closed before put returns.
  void put(const fs::path& name, std::string_view text) const { std::ofstream(dir / name, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string, so compare with the full text expected.
  std::string get(const fs::path& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST(HotkeysFile, ParseTable) {
  struct Row {
    std::string text;
    bool ok;
    CustomKeyMap want;
  };
  // The rules in the rows: the last of two equal names wins, unknown names are dropped, and key
  // texts are kept without being checked as keys. An unknown member still has to be valid, so a
  // null value or a broken UTF-8 name there fails the whole text.
  const Row rows[] = {
      {"{}", true, {}},
      {" \n{ \"listen\" : \"ctrl+alt+KeyL\", \"nosuch\": \"x\" }\r\n\t", true, {{Action::Listen, "ctrl+alt+KeyL"}}},
      {R"({"listen":"a","listen":"b"})", true, {{Action::Listen, "b"}}},
      {R"({"dictate":"not a key!"})", true, {{Action::Dictate, "not a key!"}}},
      {R"({"listen":5})", false, {}},
      {R"({"listen":"alt+KeyL","nosuch":null})", false, {}},
      {"", false, {}},
      {"[]", false, {}},
      {"\"listen\"", false, {}},
      {R"({"listen":"a"} x)", false, {}},
      {R"({"listen":"a")", false, {}},
      {"{\"listen\":\"alt+\xFF\"}", false, {}},
      {"{\"listen\":\"alt+KeyL\",\"n\xC3\":\"x\"}", false, {}},
  };
  for (const auto& r : rows) {
    auto got = parse_hotkeys_file(r.text);
    if (r.ok) {
      // gtest evaluates the streamed part only on failure, so std::get does not throw when a map
      // is held.
      ASSERT_TRUE(std::holds_alternative<CustomKeyMap>(got)) << r.text << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<CustomKeyMap>(got), r.want) << r.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << r.text;
      EXPECT_FALSE(std::get<std::string>(got).empty()) << r.text;
    }
  }
  auto bad = parse_hotkeys_file(R"({"listen":5})");
  EXPECT_NE(std::get<std::string>(bad).find("expected a string"), std::string::npos) << std::get<std::string>(bad);
}

// Members come out sorted by action name whatever order the map was given in, with two spaces of
// indent and no newline at the end.
TEST(HotkeysFile, WrittenForm) {
  EXPECT_EQ(hotkeys_file_text({}), "{}");
  EXPECT_EQ(hotkeys_file_text({{Action::Listen, "control+alt+KeyL"}, {Action::Dictate, "control+alt+KeyD"}}),
            "{\n  \"dictate\": \"control+alt+KeyD\",\n  \"listen\": \"control+alt+KeyL\"\n}");
  // All six actions, one with a quote in its key text, to show that values are escaped.
  CustomKeyMap all{{Action::Listen, "l"}, {Action::History, "h"}, {Action::Dictate, "d"},
                   {Action::Record, "r"}, {Action::Meeting, "m"}, {Action::Normal, "n\"q"}};
  EXPECT_EQ(hotkeys_file_text(all),
            "{\n  \"dictate\": \"d\",\n  \"history\": \"h\",\n  \"listen\": \"l\",\n  \"meeting\": \"m\",\n"
            "  \"normal\": \"n\\\"q\",\n  \"record\": \"r\"\n}");
  // What is written reads back the same.
  EXPECT_EQ(std::get<CustomKeyMap>(parse_hotkeys_file(hotkeys_file_text(all))), all);
}

TEST(HotkeysFile, SaveAndLoad) {
  TempFolder t;
  // Not created here: the first save has to make the folder itself.
  auto folder = t.dir / "app.tolvex.ulo";
  EXPECT_EQ(hotkeys_file_path(folder), folder / "hotkeys.json");
  EXPECT_EQ(hotkeys_file_path(std::nullopt), std::nullopt);

  ulo::log::Capture cap;
  EXPECT_TRUE(load_hotkeys_file(folder).empty());  // no folder yet, no file
  // A missing file is the normal state before the first choice, so nothing is logged.
  EXPECT_TRUE(cap.lines().empty());

  CustomKeyMap two{{Action::Dictate, "control+alt+KeyD"}, {Action::Listen, "control+alt+KeyL"}};
  EXPECT_EQ(save_hotkeys_file(folder, two), std::nullopt);
  EXPECT_EQ(t.get("app.tolvex.ulo/hotkeys.json"),
            "{\n  \"dictate\": \"control+alt+KeyD\",\n  \"listen\": \"control+alt+KeyL\"\n}");
  // The text goes to a .part file that is then renamed into place. None may remain after a good
  // save.
  EXPECT_FALSE(fs::exists(folder / "hotkeys.json.part"));
  EXPECT_EQ(load_hotkeys_file(folder), two);

  // Resetting the last custom action leaves an empty object.
  EXPECT_EQ(save_hotkeys_file(folder, {}), std::nullopt);
  EXPECT_EQ(t.get("app.tolvex.ulo/hotkeys.json"), "{}");
  EXPECT_TRUE(load_hotkeys_file(folder).empty());
  EXPECT_TRUE(cap.lines().empty());
}

// One bad member costs the whole file: in the first row the valid dictate key is dropped along
// with the bad listen value.
TEST(HotkeysFile, UnusableFileDropsEveryChoice) {
  TempFolder t;
  const std::string path = (t.dir / "hotkeys.json").string();
  struct Row {
    std::string text;
  };
  for (const auto& r : {Row{R"({"dictate":"alt+KeyD","listen":5})"}, Row{""}, Row{"{} {}"}}) {
    t.put("hotkeys.json", r.text);
    // A new capture for each row, so that exactly one line can be expected every time.
    ulo::log::Capture cap;
    EXPECT_TRUE(load_hotkeys_file(t.dir).empty()) << r.text;
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << r.text;
    EXPECT_EQ(lines[0].level, ulo::log::Level::Error);
    EXPECT_TRUE(lines[0].message.starts_with(path + ": ")) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with("; the default hotkeys stand")) << lines[0].message;
    EXPECT_EQ(t.get("hotkeys.json"), r.text);  // left untouched
  }
  // A file that is not UTF-8 text is no file of keys: its error line, and the defaults stand.
  t.put("hotkeys.json", "{\"listen\":\"alt+\xFF\"}");
  {
    ulo::log::Capture cap;
    EXPECT_TRUE(load_hotkeys_file(t.dir).empty());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ulo::log::Level::Error);
    // Byte 16 is the 0xFF and byte 17 the closing quote, so the column given is where the string
    // ends and not the bad byte itself.
    EXPECT_EQ(lines[0].message, path + ": invalid unicode code point at line 1 column 17; the default hotkeys stand");
  }
  // Unknown members are skipped, known ones kept.
  t.put("hotkeys.json", R"({"listen":"ctrl+alt+KeyL","other":"x"})");
  EXPECT_EQ(load_hotkeys_file(t.dir), (CustomKeyMap{{Action::Listen, "ctrl+alt+KeyL"}}));
}

TEST(HotkeysFile, ReadAndWriteErrors) {
  TempFolder t;
  // A folder where the file should be: cannot be read as text.
  fs::create_directories(t.dir / "hotkeys.json");
  {
    ulo::log::Capture cap;
    EXPECT_TRUE(load_hotkeys_file(t.dir).empty());
    // Only the text around the system's own error message is compared, since that message can
    // vary.
    EXPECT_TRUE(cap.contains("reading " + (t.dir / "hotkeys.json").string() + ": "));
    EXPECT_TRUE(cap.contains("; the default hotkeys stand"));
  }
  // The rename cannot replace a folder: the part file stays.
  {
    ulo::log::Capture cap;
    // The caller gets a fixed text, while the path and the cause go to the log.
    EXPECT_EQ(save_hotkeys_file(t.dir, {{Action::Listen, "alt+KeyL"}}), std::string(kHotkeysNotKeptText));
    EXPECT_TRUE(cap.contains("writing " + (t.dir / "hotkeys.json").string() + ": "));
    EXPECT_EQ(t.get("hotkeys.json.part"), "{\n  \"listen\": \"alt+KeyL\"\n}");
  }
  // A folder that cannot be made (a file in its way), and no folder at all.
  t.put("blocker", "x");
  {
    ulo::log::Capture cap;
    // "blocker" is a plain file, so no folder can be made beneath it and the save fails before any
    // writing.
    EXPECT_EQ(save_hotkeys_file(t.dir / "blocker" / "app", {}), std::string(kHotkeysNotKeptText));
    EXPECT_TRUE(cap.contains("writing " + (t.dir / "blocker" / "app" / "hotkeys.json").string() + ": "));
  }
  // With no folder known the save still reports failure, but neither call logs a line.
  ulo::log::Capture cap;
  EXPECT_EQ(save_hotkeys_file(std::nullopt, {}), std::string(kHotkeysNotKeptText));
  EXPECT_TRUE(load_hotkeys_file(std::nullopt).empty());
  EXPECT_TRUE(cap.lines().empty());
}
