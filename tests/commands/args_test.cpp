// The argument readers fed with the raw JSON text a page sends.
#include <gtest/gtest.h>

#include "lib/commands/commands_args.hpp"

namespace fw = ulo::fw;
using namespace ulo_lib;

namespace {
// Wraps the text as the arguments of a command named "cmd". With `raw` set the text is ignored:
// the arguments are JSON null and the invocation is marked raw, which the readers report
// differently from a missing member. The responder is null, so this serves the argument readers
// alone and not a command body, which has to answer.
fw::Invocation call(std::string_view text, bool raw = false) {
  auto args = raw ? nlohmann::json() : nlohmann::json::parse(text);
  return fw::Invocation("cmd", std::move(args), raw, "main", "", nullptr);
}
}  // namespace

// Each row: payload text, key, reader, accepted?
TEST(CommandArgs, ReaderMatrix) {
  // The readers return results of different types, so a row cannot hold the reader itself; it
  // holds a Kind, and the switch below turns that into the call.
  enum Kind { Text, Number, Unsigned, Integer, FlagK, OptText, PageK, ActionK, Areas, Edits };
  struct Row {
    const char* payload;
    const char* key;
    Kind kind;
    bool ok;
  };
  // The rows sit on the edges of each type. 18446744073709551615 is 2^64-1, the largest unsigned
  // 64-bit value, and is accepted; 9223372036854775808 is 2^63, one past the largest signed value,
  // and is refused. 60.0 is refused as an integer although it is whole, because the JSON parser
  // keeps it as a floating-point number. Null is refused except for optional text, where it counts
  // as absent, as does a payload that is no object.
  const Row rows[] = {
      {R"({"gen":7})", "gen", Unsigned, true},
      {R"({"gen":1.5})", "gen", Unsigned, false},
      {R"({"gen":-1})", "gen", Unsigned, false},
      {R"({"gen":"7"})", "gen", Unsigned, false},
      {R"({"gen":18446744073709551615})", "gen", Unsigned, true},
      {R"({"size":60})", "size", Integer, true},
      {R"({"size":60.0})", "size", Integer, false},
      {R"({"size":-60})", "size", Integer, true},
      {R"({"size":9223372036854775808})", "size", Integer, false},
      {R"({"x":10})", "x", Number, true},
      {R"({"x":20.5})", "x", Number, true},
      {R"({"x":"1"})", "x", Number, false},
      {R"({"x":null})", "x", Number, false},
      {R"({"level":"log"})", "level", Text, true},
      {R"({"level":null})", "level", Text, false},
      {R"({"on":true})", "on", FlagK, true},
      {R"({"on":null})", "on", FlagK, false},
      {R"({"on":1})", "on", FlagK, false},
      {R"({})", "id", OptText, true},
      {R"({"id":null})", "id", OptText, true},
      {R"({"id":"a"})", "id", OptText, true},
      {R"({"id":3})", "id", OptText, false},
      {R"({"page":"connect"})", "page", PageK, true},
      {R"({"page":"live"})", "page", PageK, true},
      {R"({"page":"Connect"})", "page", PageK, false},
      {R"({"page":"live "})", "page", PageK, false},
      {R"({"page":1})", "page", PageK, false},
      {R"({"action":"meeting"})", "action", ActionK, true},
      {R"({"action":"Listen"})", "action", ActionK, false},
      {R"({"action":null})", "action", ActionK, false},
      {R"({"areas":[]})", "areas", Areas, true},
      {R"({"areas":[[1,2,3,4]]})", "areas", Areas, true},
      {R"({"areas":[{"x":1,"y":2,"w":3,"h":4,"z":9}]})", "areas", Areas, true},
      {R"({"areas":[{"x":1,"y":2,"w":3}]})", "areas", Areas, false},
      {R"({"areas":[[1,2,3]]})", "areas", Areas, false},
      {R"({"areas":[[1,2,3,"4"]]})", "areas", Areas, false},
      {R"({"areas":{"x":1}})", "areas", Areas, false},
      {R"({"edits":[]})", "edits", Edits, true},
      {R"({"edits":[{"index":0,"text":"hi","subject":""}]})", "edits", Edits, true},
      {R"({"edits":[{"index":-1,"text":"hi","subject":""}]})", "edits", Edits, false},
      {R"({"edits":"x"})", "edits", Edits, false},
      // A missing member, a payload that is not an object, extra members.
      {R"({"y":1})", "x", Number, false},
      {R"([10])", "x", Number, false},
      {R"("x")", "id", OptText, true},
      {R"({"x":10,"extra":true})", "x", Number, true},
  };
  for (const auto& r : rows) {
    auto inv = call(r.payload);
    bool ok = false;
    std::string err;
    // Generic over the result type, so one lambda serves all the readers. The error is read only
    // after a refusal, and `err` stays empty for an accepted row.
    auto check = [&](auto res) {
      ok = res.ok();
      if (!ok) err = res.error();
    };
    switch (r.kind) {
      case Text:
        check(fw::arg_text(inv, r.key));
        break;
      case Number:
        check(fw::arg_number(inv, r.key));
        break;
      case Unsigned:
        check(fw::arg_unsigned(inv, r.key));
        break;
      case Integer:
        check(fw::arg_integer(inv, r.key));
        break;
      case FlagK:
        check(fw::arg_flag(inv, r.key));
        break;
      case OptText:
        check(fw::arg_optional_text(inv, r.key));
        break;
      case PageK:
        check(arg_page(inv, r.key));
        break;
      case ActionK:
        check(arg_action(inv, r.key));
        break;
      case Areas:
        check(arg_areas(inv, r.key));
        break;
      case Edits:
        check(arg_draft_edits(inv, r.key));
        break;
    }
    // The payload and key are printed because the rows share one test and a bare true/false
    // mismatch would not tell which row failed.
    EXPECT_EQ(ok, r.ok) << r.payload << " key " << r.key << " " << err;
    // Every refusal names the command and the key.
    if (!ok) {
      EXPECT_NE(err.find("cmd"), std::string::npos) << err;
      EXPECT_NE(err.find(r.key), std::string::npos) << err;
    }
  }
}

TEST(CommandArgs, ValuesAndTexts) {
  // One list mixes both forms of an area. The array form goes by position, x, y, w, h; the object
  // form goes by name, so its members are given backwards here and x must still be 5 and w 7.
  auto areas = arg_areas(call(R"({"areas":[[1,2,3,4],{"h":8,"w":7,"y":6,"x":5}]})"), "areas");
  // Stops the test on a refusal, since the lines below take the value out of the result.
  ASSERT_TRUE(areas);
  ASSERT_EQ(areas.value().size(), 2u);
  EXPECT_EQ(areas.value()[0].x, 1);
  EXPECT_EQ(areas.value()[0].h, 4);
  EXPECT_EQ(areas.value()[1].x, 5);
  EXPECT_EQ(areas.value()[1].w, 7);
  EXPECT_EQ(arg_page(call(R"({"page":"connect"})"), "page").value(), Page::Connect);
  // The name a page is sent under and its fragment are separate: "connect" gives "connections",
  // while "live" is the same in both.
  EXPECT_EQ(page_fragment(Page::Connect), "connections");
  EXPECT_EQ(page_fragment(Page::Live), "live");
  EXPECT_EQ(arg_action(call(R"({"action":"history"})"), "action").value(), HotkeyAction::History);
  // Names and actions must map back onto each other; an action added to one direction only would
  // break this once it is listed here.
  for (auto a : {HotkeyAction::Listen, HotkeyAction::History, HotkeyAction::Dictate, HotkeyAction::Record,
                 HotkeyAction::Meeting, HotkeyAction::Normal})
    EXPECT_EQ(action_from_name(action_name(a)), a);
  auto edits = arg_draft_edits(call(R"({"edits":[{"index":2,"text":"t","subject":"s"}]})"), "edits");
  ASSERT_TRUE(edits);
  EXPECT_EQ(edits.value()[0], (DraftEdit{2, "t", "s"}));
  // Missing and raw payloads say which key.
  EXPECT_EQ(arg_page(call("{}"), "page").error(), fw::missing_arg_text("cmd", "page"));
  // A raw payload has no members to look in, so its refusal has a text of its own, not the one for
  // a missing argument.
  EXPECT_EQ(arg_areas(call("", true), "areas").error(), fw::missing_key_text("cmd", "areas"));
  // The whole text is pinned, so rewording it or adding a page name means changing this line too.
  EXPECT_EQ(arg_page(call(R"({"page":"Connect"})"), "page").error(),
            "invalid args `page` for command `cmd`: unknown variant `Connect`, expected `connect` or `live`");
}
