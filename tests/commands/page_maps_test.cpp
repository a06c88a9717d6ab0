// The page's maps of the native commands and events: what each kind of argument, answer and
// payload becomes, and that a command or event renamed or retyped on the native side alone fails
// the page's type check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/shell/page_maps.hpp"

namespace fs = std::filesystem;
using namespace ulo_lib;

namespace {

// Compares single rows of the text that page_maps_ts builds, checks the program's own tables for
// completeness, and finally compiles the page against maps made from altered tables. For that last
// step each case edits its own copy of the tables and hands them to typecheck_with, which writes
// them as src/native.gen.ts into a scratch copy of the page and runs tsc there. The runs go in
// parallel, so each case needs a directory of its own. Without web/node_modules that test is
// skipped.
TEST(PageMaps, EachKindBecomesItsPageType) {
  struct Case {
    std::vector<ArgDef> args;
    Returns returns;
    std::string want;
  } cases[] = {
      {{}, Returns::null, "  c: { args: Record<string, never>; answer: null };\n"},
      {{{"level", ArgKind::text}, {"n", ArgKind::number}}, Returns::null,
       "  c: { args: { level: string; n: number }; answer: null };\n"},
      {{{"gen", ArgKind::unsigned_int}, {"size", ArgKind::integer}, {"on", ArgKind::flag}}, Returns::flag,
       "  c: { args: { gen: number; size: number; on: boolean }; answer: boolean };\n"},
      {{{"id", ArgKind::optional_text}}, Returns::mic_list, "  c: { args: { id?: string | null }; answer: MicList };\n"},
      {{{"page", ArgKind::page}, {"action", ArgKind::action}}, Returns::hotkey_rows,
       "  c: { args: { page: Page; action: HotkeyAction }; answer: HotkeyRow[] };\n"},
      {{{"areas", ArgKind::areas}, {"edits", ArgKind::draft_edits}}, Returns::optional_text,
       "  c: { args: { areas: NativeArea[]; edits: DraftEdit[] }; answer: string | null };\n"},
      {{}, Returns::unsigned_int, "  c: { args: Record<string, never>; answer: number };\n"},
  };
  // The wanted text holds the row's indent and its line end, so a missing, extra or reordered
  // member within the row fails, while the text around it is free to change.
  for (const auto& c : cases) {
    std::vector<Command> table = {{.name = "c", .args = c.args, .returns = c.returns}};
    auto ts = page_maps_ts(table, {});
    EXPECT_NE(ts.find(c.want), std::string::npos) << c.want << "\nin\n" << ts;
  }
}

TEST(PageMaps, EachPayloadBecomesItsPageType) {
  using event::EventDef;
  using event::FieldKind;
  using event::Shape;
  struct Case {
    EventDef def;
    std::string want;
  } cases[] = {
      {{"ulo:a", Shape::object, {{{"text", FieldKind::text}}}}, "  'ulo:a': { text: string };\n"},
      {{"ulo:a", Shape::object, {{{"gen", FieldKind::number}, {"on", FieldKind::flag}}}},
       "  'ulo:a': { gen: number; on: boolean };\n"},
      {{"ulo:a", Shape::object, {{{"line", FieldKind::optional_text}}}}, "  'ulo:a': { line: string | null };\n"},
      {{"ulo:a", Shape::null, {}}, "  'ulo:a': null;\n"},
      {{"ulo:a", Shape::any, {}}, "  'ulo:a': unknown;\n"},
      {{"ulo:a", Shape::line_records, {}}, "  'ulo:a': LineRecord[];\n"},
      {{"ulo:a", Shape::pending, {}}, "  'ulo:a': { action?: PendingAction };\n"},
  };
  for (const auto& c : cases) {
    // The array holds one definition and the command table is empty, so a row that is found can
    // only come from this definition.
    EventDef defs[] = {c.def};
    auto ts = page_maps_ts({}, defs);
    EXPECT_NE(ts.find(c.want), std::string::npos) << c.want << "\nin\n" << ts;
  }
}

TEST(PageMaps, TheProgramsMapsNameEveryRowAndEvent) {
  auto ts = page_maps_ts();
  // The newline and the two spaces tie the name to the start of a row: an argument of the same
  // name, or a longer command name that ends in it, does not count.
  for (const auto& c : command_table()) EXPECT_NE(ts.find("\n  " + std::string(c.name) + ": {"), std::string::npos) << c.name;
  for (auto name : event::all) EXPECT_NE(ts.find("\n  '" + std::string(name) + "': "), std::string::npos) << name;
}

// Runs the page's type check over a scratch copy of the page whose maps come from `table` and
// `events`; gives the exit status and the checker's output.
struct Checked {
  // Holds what std::system returns, which on Linux is a wait status and not the plain exit code
  // (exit code 2 arrives as 512), so compare it only with 0.
  int status = -1;
  std::string output;
};
// Blocks until the checker ends. `dir` is wiped first, so it must be a path that nothing else
// uses; the page under `web` is only read.
Checked typecheck_with(const fs::path& web, const fs::path& dir, const std::vector<Command>& table,
                       const std::vector<event::EventDef>& events) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto part : {"src", "test"}) fs::copy(web / part, dir / part, fs::copy_options::recursive);
  for (auto file : {"tsconfig.json", "vite.config.ts"}) fs::copy(web / file, dir / file);
  fs::create_directory_symlink(web / "node_modules", dir / "node_modules");
  // Written after the copy, so it replaces a native.gen.ts that came along with src. The unnamed
  // stream closes at the end of the statement, which puts the whole text on disk before tsc reads
  // it.
  std::ofstream(dir / "src" / "native.gen.ts") << page_maps_ts(table, events);
  std::string cmd = "cd '" + dir.string() + "' && node_modules/.bin/tsc -p tsconfig.json --noEmit > out.txt 2>&1";
  Checked r;
  r.status = std::system(cmd.c_str());
  std::ifstream out(dir / "out.txt");
  r.output.assign(std::istreambuf_iterator<char>(out), {});
  return r;
}

TEST(PageMaps, ANativeRenameOrRetypeAloneFailsThePagesTypeCheck) {
  const char* top = std::getenv("ULO_SOURCE_DIR");
  fs::path web = fs::path(top ? top : ".") / "web";
  if (!fs::exists(web / "node_modules" / ".bin" / "tsc")) GTEST_SKIP() << "no web/node_modules (cd web && npm ci)";
  using Table = std::vector<Command>;
  using Events = std::vector<event::EventDef>;
  struct Case {
    std::string what;
    // Edits the copied tables in place. If no row has the name it looks for, nothing changes, the
    // type check passes and the case fails, so a stale name here is noticed.
    std::function<void(Table&, Events&)> change;
    bool fails;
    // Ties the failure to the change made, since a broken setup would also give a non-zero status.
    // It may be a key, a name or the source file that the checker complains about.
    std::string named;  // a text the checker's output holds
  } cases[] = {
      {"unchanged", [](Table&, Events&) {}, false, ""},
      {"command mode_set renamed",
       [](Table& t, Events&) {
         for (auto& c : t)
           if (c.name == "mode_set") c.name = "mode_choose";
       },
       true, "mode_set"},
      {"argument page of show_pages renamed",
       [](Table& t, Events&) {
         for (auto& c : t)
           if (c.name == "show_pages") c.args[0].key = "which";
       },
       true, "page"},
      {"argument send of gate_click made a text",
       [](Table& t, Events&) {
         for (auto& c : t)
           if (c.name == "gate_click") c.args[0].kind = ArgKind::text;
       },
       true, "UloApp.tsx"},
      {"event ulo:mode renamed",
       [](Table&, Events& e) {
         for (auto& d : e)
           if (d.name == "ulo:mode") d.name = "ulo:look";
       },
       true, "ulo:mode"},
  };
  // The process id keeps two test programs running at once out of each other's directories.
  fs::path scratch = fs::temp_directory_path() / ("ulo-page-maps-" + std::to_string(::getpid()));
  std::vector<std::future<Checked>> runs;
  int i = 0;
  for (const auto& c : cases) {
    Table t = command_table();
    Events e(std::begin(event::defs), std::end(event::defs));
    c.change(t, e);
    fs::path dir = scratch / std::to_string(i++);
    // Captured by value because the tables and the path end with this iteration while the thread
    // still uses them; std::launch::async starts each check now instead of at get().
    runs.push_back(std::async(std::launch::async, [=] { return typecheck_with(web, dir, t, e); }));
  }
  i = 0;
  for (const auto& c : cases) {
    auto r = runs[static_cast<std::size_t>(i++)].get();
    EXPECT_EQ(r.status != 0, c.fails) << c.what << ":\n" << r.output;
    if (c.fails) {
      EXPECT_NE(r.output.find(c.named), std::string::npos) << c.what << ":\n" << r.output;
    }
  }
  // Deletes the node_modules links themselves without following them, so the page's real packages
  // stay.
  fs::remove_all(scratch);
}

}  // namespace
