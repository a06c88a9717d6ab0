// The gate's records and every "ulo:" payload: golden JSON texts and the readers' exact messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/gate_records.hpp"
#include "lib/base/payloads.hpp"

namespace {

using namespace ulo_lib;
namespace turn = ulo_lib::turn;

// Pins the exact JSON that the gate and payload writers produce, and both the values and the error
// messages that the readers return. The sample action built here is shared: one test writes it to
// golden text and another parses equivalent JSON and expects the same record, so a changed field
// has to change in all three places. Readers hand back either a value or an error. Those given
// document text end their messages with a line and column, while the draft edits reader takes
// parsed JSON and has no position to report.
PendingAction full_action() {
  PendingAction a;
  a.id = "a1";
  a.tool = "mail";
  a.target = "ana@example.org";
  a.lang = "de?";
  a.text = "Hallo \"Ana\"\n";
  a.subject = "Re: Treffen";
  a.editable = true;
  a.markdown = false;
  // Filled by position: tool, target, lang, text, subject, editable, markdown. The last two are
  // both bool, so swapping them would still compile.
  a.sends.push_back({"mail", "bo@example.org", "en", "Hi", "", false, true});
  a.line = "Mail to Ana";
  return a;
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(GateRecordsWrite, PendingPayloads) {
  // With no action the "action" key is absent altogether, not null.
  EXPECT_EQ(pending_payload(std::nullopt), "{}");
  EXPECT_EQ(
      pending_payload(full_action()),
      R"({"action":{"id":"a1","tool":"mail","target":"ana@example.org","lang":"de?","text":"Hallo \"Ana\"\n",)"
      R"("subject":"Re: Treffen","editable":true,"markdown":false,"sends":[{"tool":"mail","target":"bo@example.org",)"
      R"("lang":"en","text":"Hi","subject":"","editable":false,"markdown":true}],"line":"Mail to Ana"}})");
  PendingAction bare;
  bare.line = "x";
  // An empty id is left out, while the other empty strings, the false flags and the empty list are
  // still written.
  EXPECT_EQ(
      write_pending_action(bare),
      R"({"tool":"","target":"","lang":"","text":"","subject":"","editable":false,"markdown":false,"sends":[],"line":"x"})");
  EXPECT_EQ(dev_payload({true}), R"({"dev":true})");
  EXPECT_EQ(dev_payload({false}), R"({"dev":false})");
}

TEST(GateRecordsWrite, EditAndAnswerBodies) {
  // An empty subject is left out. When present, it sits between index and text, as the next check
  // shows.
  EXPECT_EQ(write_draft_edit({0, "new text", ""}), R"({"index":0,"text":"new text"})");
  EXPECT_EQ(write_draft_edit({2, "t", "s"}), R"({"index":2,"subject":"s","text":"t"})");
  EXPECT_EQ(edit_body({{0, "a", ""}, {1, "b", "c"}}),
            R"({"answer":"edit","edits":[{"index":0,"text":"a"},{"index":1,"subject":"c","text":"b"}]})");
  EXPECT_EQ(edit_body({}), R"({"answer":"edit","edits":[]})");
  EXPECT_EQ(build_answer(true, "key", "a1"), R"({"answer":"send","id":"a1","via":"key"})");
  // An empty id drops its key, but an empty via is still written.
  EXPECT_EQ(build_answer(false, "", ""), R"({"answer":"cancel","via":""})");
}

TEST(Payloads, EveryEventShape) {
  using turn::Presence;
  EXPECT_EQ(payload::state(Presence::NeedsYou), R"({"state":"needs-you"})");
  EXPECT_EQ(payload::state(Presence::Idle), R"({"state":"idle"})");
  // Just the kind of mode goes out: neither the record's "n" nor the mode wrapped inside feedback
  // appears in the payload.
  EXPECT_EQ(payload::mode(turn::Mode::record("n")), R"({"mode":"record"})");
  EXPECT_EQ(payload::mode(turn::Mode::feedback(turn::Mode::dictate())), R"({"mode":"feedback"})");
  EXPECT_EQ(payload::inside(true), R"({"inside":true})");
  EXPECT_EQ(payload::audio_chunk(7, "AQID"), R"({"gen":7,"data":"AQID"})");
  EXPECT_EQ(payload::mic_chunk("AAA=", 48000), R"({"data":"AAA=","rate":48000})");
  // The largest unsigned 64-bit value, 2^64 - 1, must keep all its digits; passing through a
  // double or a signed integer would change it.
  EXPECT_EQ(payload::generation(18446744073709551615ull), R"({"gen":18446744073709551615})");
  EXPECT_EQ(payload::signal(turn::signal::Reply{"Hi \"x\""}), R"({"kind":"reply","text":"Hi \"x\""})");
  // Empty text keeps its key, whereas GateDone has no text key at all.
  EXPECT_EQ(payload::signal(turn::signal::Reply{""}), R"({"kind":"reply","text":""})");
  EXPECT_EQ(payload::signal(turn::signal::Acting{"a"}), R"({"kind":"acting","text":"a"})");
  EXPECT_EQ(payload::signal(turn::signal::Needs{"n"}), R"({"kind":"needs","text":"n"})");
  EXPECT_EQ(payload::signal(turn::signal::GateDone{}), R"({"kind":"gate-done"})");
  EXPECT_EQ(payload::task(false, std::nullopt), R"({"running":false})");
  EXPECT_EQ(payload::task(true, std::nullopt), R"({"running":true})");
  EXPECT_EQ(payload::task(true, "Sending"), R"({"running":true,"line":"Sending"})");
  EXPECT_EQ(payload::text("a\u00e9\t"), "{\"text\":\"a\u00e9\\t\"}");
  // Object keys come out sorted at each depth, z and a as a then z, y and b as b then y, while the
  // array keeps its order.
  EXPECT_EQ(payload::lines(nlohmann::json::parse(R"([{"z":1,"a":{"y":2,"b":3}},"s"])")),
            R"([{"a":{"b":3,"y":2},"z":1},"s"])");
  EXPECT_EQ(payload::lines(nlohmann::json::array()), "[]");
  EXPECT_EQ(payload::null(), "null");
  EXPECT_EQ(payload::size(54), R"({"size":54})");
  EXPECT_EQ(payload::compact(false), R"({"on":false})");
}

// ---------------------------------------------------------------------------------------------
// Readers

TEST(GateRecordsRead, ActionForms) {
  // The line is the one required field; the rest take the defaults of a fresh PendingAction.
  auto only_line = read_pending_action(R"({"line":"L"})");
  ASSERT_TRUE(only_line) << only_line.error().message();
  PendingAction expect;
  expect.line = "L";
  EXPECT_EQ(*only_line, expect);

  // Covers outer spaces, keys out of order and unknown keys at both levels. The send omits subject
  // and editable, whose defaults, empty and false, match the sample.
  auto full = read_pending_action(
      R"( {"unknown":{"deep":[1,{"x":null}]},"line":"Mail to Ana","id":"a1","tool":"mail","target":"ana@example.org",)"
      R"("lang":"de?","text":"Hallo \"Ana\"\n","subject":"Re: Treffen","editable":true,"markdown":false,)"
      R"("sends":[{"tool":"mail","target":"bo@example.org","lang":"en","text":"Hi","markdown":true,"more":1}]} )");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, full_action());

  // The array form in declared order, defaults left off the end.
  auto arr = read_draft_edits(nlohmann::json::parse(R"([[3,"t"],{"index":0,"text":"x","subject":"s"}])"));
  ASSERT_TRUE(arr) << arr.error().message();
  ASSERT_EQ(arr->size(), 2u);
  // The pair fills index and text; the third place, subject, falls back to empty.
  EXPECT_EQ((*arr)[0], (DraftEdit{3, "t", ""}));
  EXPECT_EQ((*arr)[1], (DraftEdit{0, "x", "s"}));

  // An empty and a missing id read alike.
  EXPECT_EQ(read_pending_action(R"({"id":"","line":"L"})")->id, "");

  // A null next reads like a missing one. That leniency does not extend to reply, where null is an
  // error.
  auto next_null = read_answered(R"({"reply":"ok","next":null})");
  ASSERT_TRUE(next_null);
  EXPECT_FALSE(next_null->next);
  auto next_missing = read_answered(R"({})");
  ASSERT_TRUE(next_missing);
  EXPECT_EQ(next_missing->reply, "");
  EXPECT_FALSE(next_missing->next);
  auto with_next = read_answered(R"({"reply":"","next":{"line":"N","id":"b"}})");
  ASSERT_TRUE(with_next);
  ASSERT_TRUE(with_next->next);
  EXPECT_EQ(with_next->next->id, "b");

  EXPECT_TRUE(read_dev_flag(R"({"dev":true})")->dev);
  EXPECT_TRUE(read_dev_flag(R"([true])")->dev);
}

// Every message of the readers, as they come from a document (with the position) and from a
// parsed command argument (without).
TEST(GateRecordsRead, ErrorTexts) {
  struct Case {
    std::string doc;
    std::string error;
  };
  auto action = [](const std::string& doc) { return read_pending_action(doc); };
  // Columns count from 1 and point at the last character read. In {"line":5} the 5 is character 9;
  // a duplicate is reported at the end of the second key, before its value; a missing field is
  // reported at the closing brace of the object that lacks it, here 33 for the inner send. The
  // nine-element array fails because line is the tenth place and has no default.
  std::vector<Case> actions = {
      {R"({"id":"a","tool":"t","target":"g","lang":"l","text":"x","subject":"s","editable":true,"markdown":false,"sends":[]})",
       "missing field `line` at line 1 column 114"},
      {R"({"line":"L","sends":[{"tool":"t"}]})", "missing field `target` at line 1 column 33"},
      {R"({"line":"L","line":"M"})", "duplicate field `line` at line 1 column 18"},
      {R"({"line":"L","id":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"line":"L","sends":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"line":"L","editable":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {R"({"line":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct PendingAction at line 1 column 3"},
      {R"(["a","t","g","l","x","s",true,false,[]])",
       "invalid length 9, expected struct PendingAction with 10 elements at line 1 column 39"},
      {R"({"line":"L"} x)", "trailing characters at line 1 column 14"},
  };
  for (auto& c : actions) {
    auto r = action(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.error) << c.doc;
  }
  auto answered = read_answered(R"({"reply":null})");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message(), "invalid type: null, expected a string at line 1 column 13");
  // A next that is present must be a complete action. The position is counted over the whole
  // document, so column 18 is the inner closing brace.
  auto bad_next = read_answered(R"({"next":{"id":"x"}})");
  ASSERT_FALSE(bad_next);
  EXPECT_EQ(bad_next.error().message(), "missing field `line` at line 1 column 18");
  // In array form the first element is reply, so the number is refused as a wrong string.
  auto answered_type = read_answered("[1]");
  ASSERT_FALSE(answered_type);
  EXPECT_EQ(answered_type.error().message(), "invalid type: integer `1`, expected a string at line 1 column 2");
  struct RecordType {
    // The readers return different result types, so each lambda drops the value and passes on the
    // error alone. Capturing nothing lets them convert to this plain function pointer.
    ulo::Result<void> (*read)(const std::string&);
    std::string doc, error;
  };
  std::vector<RecordType> types = {
      {[](const std::string& d) -> ulo::Result<void> {
         auto r = read_answered(d);
         if (!r) return r.error();
         return {};
       },
       "true", "invalid type: boolean `true`, expected struct Answered at line 1 column 4"},
      {[](const std::string& d) -> ulo::Result<void> {
         auto r = read_pending_action(d);
         if (!r) return r.error();
         return {};
       },
       R"({"line":"L","sends":["mail"]})",
       "invalid type: string \"mail\", expected struct PendingSend at line 1 column 27"},
      {[](const std::string& d) -> ulo::Result<void> {
         auto r = read_dev_flag(d);
         if (!r) return r.error();
         return {};
       },
       "null", "invalid type: null, expected struct DevFlag at line 1 column 4"},
      {[](const std::string& d) -> ulo::Result<void> {
         auto r = read_dev_flag(d);
         if (!r) return r.error();
         return {};
       },
       R"({"dev":true,"dev":false})", "duplicate field `dev` at line 1 column 17"},
  };
  for (auto& t : types) {
    auto r = t.read(t.doc);
    ASSERT_FALSE(r) << t.doc;
    EXPECT_EQ(r.error().message(), t.error) << t.doc;
  }
  auto dev = read_dev_flag("{}");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "missing field `dev` at line 1 column 2");
  // An object that lacks a required field gets that field's name in the message; an array that is
  // too short gets its length instead.
  auto dev_len = read_dev_flag("[]");
  ASSERT_FALSE(dev_len);
  EXPECT_EQ(dev_len.error().message(), "invalid length 0, expected struct DevFlag with 1 element at line 1 column 2");
  // Column 26 is the bracket closing the inner array, which stops before target, a required field.
  auto send_len = read_pending_action(R"({"line":"L","sends":[["t"]]})");
  ASSERT_FALSE(send_len);
  EXPECT_EQ(send_len.error().message(),
            "invalid length 1, expected struct PendingSend with 7 elements at line 1 column 26");

  // The edits argument arrives parsed: messages without a position.
  struct ValueCase {
    const char* json;
    std::string error;
  };
  // A negative index is an integer out of range, hence "invalid value", while a fraction is the
  // wrong type. [[0]] lacks the required text; the message names all 3 elements although two are
  // enough, as [3,"t"] shows above. The last case is a good edit without its enclosing array.
  std::vector<ValueCase> edits = {
      {R"([{}])", "missing field `index`"},
      {R"([{"index":0}])", "missing field `text`"},
      {R"([{"index":-1,"text":"t"}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"index":1.5,"text":"t"}])", "invalid type: floating point `1.5`, expected u64"},
      {R"(["s"])", "invalid type: string \"s\", expected struct DraftEdit"},
      {R"([[0]])", "invalid length 1, expected struct DraftEdit with 3 elements"},
      {R"({"index":0,"text":"t"})", "invalid type: map, expected a sequence"},
  };
  for (auto& c : edits) {
    // json::parse throws on malformed text, so each case has to be valid JSON that is wrong just
    // in shape.
    auto r = read_draft_edits(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // Unknown keys are skipped here as well, whatever their value, and the absent subject reads as
  // empty.
  auto ok = read_draft_edits(nlohmann::json::parse(R"([{"index":0,"text":"t","extra":[1]}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], (DraftEdit{0, "t", ""}));
}

}  // namespace
