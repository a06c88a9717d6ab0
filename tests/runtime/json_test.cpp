/*
 * Pins down how JSON text, or an already parsed nlohmann tree, becomes C++ values and how values
 * are written back, mostly by comparing whole error messages and exact output. The records in rec
 * list their fields once, and that one list serves both the object form and the array form of the
 * input. Small helpers turn a result into a string, so that tables of input and expected message
 * can be run in a loop. Text input reports the line and column where reading stopped, while input
 * that comes from a tree gives the same kind of message without a position. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

using namespace ulo;

// Records shaped like the ones the program reads, to drive the reader the way its users do.
namespace rec {

// The members stand in the order of the field calls in the reader below, which is also the order
// of the array form: ["1","a.pdf","p",3] fills id, name, path and bytes.
struct Uploaded {
  std::string id, name, path;
  std::uint64_t bytes = 0;
};
struct Answer {
  std::vector<Uploaded> files;
};
// The Tag parameter tells the overloads apart, since functions cannot differ by return type alone.
// It also makes namespace rec an associated namespace, so an unqualified call can find this
// overload by its argument.
Result<Uploaded> read_json(const json::Value& v, json::Tag<Uploaded>) {
  Uploaded u;
  // The order of the field calls decides which missing member is named: {"bytes":1} lacks three
  // members and the message names id, the first. The chain is evaluated before the argument of
  // finish, so u is filled by the time it is moved from.
  return json::Record("Uploaded", v)
      .field("id", u.id, json::required)
      .field("name", u.name, json::required)
      .field("path", u.path, json::required)
      .field("bytes", u.bytes, json::required)
      .finish(std::move(u));
}
Result<Answer> read_json(const json::Value& v, json::Tag<Answer>) {
  Answer a;
  return json::Record("Answer", v).field("files", a.files, json::required).finish(std::move(a));
}

struct PendingSend {
  std::string tool, target, lang, text, subject;
  bool editable = false, markdown = false;
};
// Reordering the fields in the reader of this record changes its array form and the lengths named
// in its errors. The required line is tenth and last, which the array case in GateRecords depends
// on.
struct PendingAction {
  std::string id, tool, target, lang, text, subject;
  bool editable = false, markdown = false;
  std::vector<PendingSend> sends;
  std::string line;
};
struct Answered {
  std::string reply;
  std::optional<PendingAction> next;
};
struct DraftEdit {
  std::uint64_t index = 0;
  std::string text, subject;
};
struct DevFlag {
  bool dev = false;
};

// Only tool and target must be present. The other members keep the defaults of the struct when
// their key is missing, so an absent editable reads as false.
Result<PendingSend> read_json(const json::Value& v, json::Tag<PendingSend>) {
  PendingSend s;
  return json::Record("PendingSend", v)
      .field("tool", s.tool, json::required)
      .field("target", s.target, json::required)
      .field("lang", s.lang)
      .field("text", s.text)
      .field("subject", s.subject)
      .field("editable", s.editable)
      .field("markdown", s.markdown)
      .finish(std::move(s));
}
Result<PendingAction> read_json(const json::Value& v, json::Tag<PendingAction>) {
  PendingAction a;
  // Leaving out json::required forgives a missing key but not a null one: without id the string
  // stays empty, while "id":null is a type error. The same holds for sends, where null is not
  // taken as an empty list.
  return json::Record("PendingAction", v)
      .field("id", a.id)
      .field("tool", a.tool)
      .field("target", a.target)
      .field("lang", a.lang)
      .field("text", a.text)
      .field("subject", a.subject)
      .field("editable", a.editable)
      .field("markdown", a.markdown)
      .field("sends", a.sends)
      .field("line", a.line, json::required)
      .finish(std::move(a));
}
Result<Answered> read_json(const json::Value& v, json::Tag<Answered>) {
  Answered a;
  // Here null is accepted for next because its type is std::optional. The reply is a plain string,
  // so it may be missing but not null.
  return json::Record("Answered", v).field("reply", a.reply).field("next", a.next).finish(std::move(a));
}
Result<DraftEdit> read_json(const json::Value& v, json::Tag<DraftEdit>) {
  DraftEdit e;
  return json::Record("DraftEdit", v)
      .field("index", e.index, json::required)
      .field("text", e.text, json::required)
      .field("subject", e.subject)
      .finish(std::move(e));
}
Result<DevFlag> read_json(const json::Value& v, json::Tag<DevFlag>) {
  DevFlag d;
  return json::Record("DevFlag", v).field("dev", d.dev, json::required).finish(std::move(d));
}

}  // namespace rec

namespace {

// Returns the error message, or the marker "<ok>" when decoding succeeds, so success and failure
// can both be checked by one string comparison. The decoded value is dropped; tests that need it
// call json::decode themselves.
template <class T>
std::string decode_error(std::string_view text) {
  auto r = json::decode<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Takes the other way in: the value is already a nlohmann tree, so there is no text to point into
// and the expected messages carry no line or column.
template <class T>
std::string value_error(const nlohmann::json& v) {
  auto r = json::from_value<T>(v);
  return r ? std::string("<ok>") : r.error().message();
}

// Both strings are built from C literals, so a raw zero byte in a text would cut it short there.
// An input that needs one has to be built with an explicit length.
struct Case {
  std::string text;
  std::string message;
};

}  // namespace

// The upload answer: every fault the reader must name, with where reading stopped.
TEST(JsonDecode, UploadAnswerFaultsAndPositions) {
  // Columns count bytes, not characters, and name the last byte consumed. A wrong scalar is
  // reported after it has been read, a wrong object or array before it is entered: in
  // {"files":null} the nine bytes up to the colon plus four for null give column 13, while
  // {"files":{}} gives column 9. A missing member is reported at the closing brace. An array that
  // is too long fails on the first byte of the extra element, as with the 2 at column 26 of
  // ["a","b","c",1,2].
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Answer at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Answer at line 1 column 3"},
      {"null", "invalid type: null, expected struct Answer at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Answer at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Answer with 1 element at line 1 column 2"},
      {"{}", "missing field `files` at line 1 column 2"},
      {"{\"Files\":[]}", "missing field `files` at line 1 column 12"},
      {"{\"files\":[],\"files\":[]}", "duplicate field `files` at line 1 column 19"},
      {"{\"files\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"files\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"files\": \"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 13"},
      {"{\"files\":[5]}", "invalid type: integer `5`, expected struct Uploaded at line 1 column 11"},
      {"{\"files\":[[\"a\",\"b\",\"c\"]]}",
       "invalid length 3, expected struct Uploaded with 4 elements at line 1 column 23"},
      {"{\"files\":[[\"a\",\"b\",\"c\",1,2]]}", "trailing characters at line 1 column 26"},
      {"[[],1]", "trailing characters at line 1 column 5"},
      {"{\"files\":[{\"id\":\"1\",\"name\":\"n\",\"path\":\"p\"}]}", "missing field `bytes` at line 1 column 42"},
      {"{\"files\":[{\"bytes\":1}]}", "missing field `id` at line 1 column 21"},
      {"{\"files\":[{\"id\":5}]}", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"{\"files\":[{\"id\":\"a\",\"id\" :\"a\"}]}", "duplicate field `id` at line 1 column 25"},
      {"{\"files\":[[\"a\",\"b\",\"c\",-1]]}", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {"{\"files\":[[\"a\",\"b\",\"c\",-0]]}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 25"},
      {"{\"files\":[[\"a\",\"b\",\"c\",1.0]]}", "invalid type: floating point `1.0`, expected u64 at line 1 column 26"},
      {"{\"files\":[[\"a\",\"b\",\"c\",1e3]]}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 26"},
      {"{\"files\":[[\"a\",\"b\",\"c\",18446744073709551616]]}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
      {"{\"files\":[[\"a\",\"b\",\"c\",\"5\"]]}", "invalid type: string \"5\", expected u64 at line 1 column 26"},
      {"{\"files\":[[\"a\",\"b\",\"c\",null]]}", "invalid type: null, expected u64 at line 1 column 27"},
      {"{\n  \"files\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 12"},
      {"{\"files\":[]} {}", "trailing characters at line 1 column 14"},
      {"{\"files\":[]}\n\nx", "trailing characters at line 3 column 1"},
      // A fault of the record comes before trailing text, as reading stops there.
      {"{\"files\":null} x", "invalid type: null, expected a sequence at line 1 column 13"},
      {"\xEF\xBB\xBF{\"files\":[]}", "expected value at line 1 column 1"},
      // Syntax faults, skipped values included.
      {"{\"files\":[], \"x\": [1,}", "expected value at line 1 column 22"},
      {"{\"files\":[}", "expected value at line 1 column 11"},
      {"{\"files\":[1,]}", "trailing comma at line 1 column 13"},
      {"{\"files\":[],}", "trailing comma at line 1 column 13"},
      {"{\"files\" []}", "expected `:` at line 1 column 10"},
      {"{1:[]}", "key must be a string at line 1 column 2"},
      {"{\"files\":[1 2]}", "expected `,` or `]` at line 1 column 13"},
      {"{\"files\":[] \"x\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{\"files\":[]", "EOF while parsing an object at line 1 column 11"},
      {"{\"files\":[", "EOF while parsing a list at line 1 column 10"},
      {"{\"files\":[1,", "EOF while parsing a value at line 1 column 12"},
      {"{\"x\":tru", "EOF while parsing a value at line 1 column 8"},
      {"{\"x\":trux}", "expected ident at line 1 column 9"},
      {"{\"x\":\"ab", "EOF while parsing a string at line 1 column 8"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":-a}", "invalid number at line 1 column 7"},
      {"{\"x\":1e+}", "invalid number at line 1 column 9"},
      // A number out of range fails where it is read; a skipped one only has to be well-formed.
      {"{\"x\":1e400}", "missing field `files` at line 1 column 11"},
      {"{\"files\":1e400}", "number out of range at line 1 column 14"},
      {"{\"files\":[[\"a\",\"b\",\"c\",-1e400]]}", "number out of range at line 1 column 29"},
      {"{\"files\":[[\"a\",5e999,\"c\",1]]}", "number out of range at line 1 column 20"},
      {"{\"files\":[1e400]}", "number out of range at line 1 column 15"},
      {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"x\":\"\\uD800\"}", "unexpected end of hex escape at line 1 column 13"},
      {"{\"x\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"files\":[]\x0c}", "expected `,` or `}` at line 1 column 12"},
      // Bytes that are not UTF-8 inside a string: refused at the end of that string, unless the
      // string's own fault comes first; a skipped member's string too.
      {"{\"files\":[[\"1\",\"a\xFF(b\",\"p\",3]]}", "invalid unicode code point at line 1 column 21"},
      {"{\"x\":\"\xC3\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"\xFF\":1,\"files\":[]}", "invalid unicode code point at line 1 column 4"},
      {"{\"x\":\"\xC0\x80\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"x\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"x\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"x\":\"\xFF\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"x\":\"\xFF\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":\"\xFF", "EOF while parsing a string at line 1 column 7"},
      {"{\"x\":\n\"\xFF\"}", "invalid unicode code point at line 2 column 3"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the printed text
  // tells which entry of the table failed.
  for (const auto& c : cases) EXPECT_EQ(decode_error<rec::Answer>(c.text), c.message) << "text: " << c.text;
}

TEST(JsonDecode, UploadAnswerForms) {
  // Unknown keys at any depth, keys in another order, escaped key names, trailing white space.
  auto a = json::decode<rec::Answer>(
      "{\"x\":{\"deep\":[[[{\"a\":null}]]]},\"files\":[{\"bytes\":18446744073709551615,\"path\":\"p\","
      "\"n\\u0061me\":\"a.pdf\",\"id\":\"1\",\"Name\":5,\"skip\":1,\"skip\":2}]} \t\r\n");
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->files.size(), 1u);
  EXPECT_EQ(a->files[0].name, "a.pdf");
  // This is 2^64-1, the largest u64. A reader that went through a double would round it to 2^64,
  // so the check shows that integers keep their exact value.
  EXPECT_EQ(a->files[0].bytes, 18446744073709551615ull);

  // The array forms read like the objects.
  auto b = json::decode<rec::Answer>("[[[\"1\",\"a.pdf\",\"p\",3],[\"2\",\"b.png\",\"q\",0]]]");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->files.size(), 2u);
  EXPECT_EQ(b->files[1].name, "b.png");

  // Invalid UTF-8 inside a string is refused; a reader that takes such bytes lossily makes them
  // valid first. Valid sequences of every length pass as they are.
  const std::string stray = "{\"files\":[[\"1\",\"a\xFF\xC3(b\",\"p\",3]]}";
  // Column 22 is the closing quote of the bad string, not the first bad byte, which sits at column
  // 18.
  EXPECT_EQ(decode_error<rec::Answer>(stray), "invalid unicode code point at line 1 column 22");
  auto c = json::decode<rec::Answer>(ulo::enc::valid_utf8(stray));
  ASSERT_TRUE(c) << c.error().message();
  // Each stray byte becomes its own U+FFFD, three bytes in UTF-8. The byte C3 opens a two-byte
  // sequence, but the bracket after it cannot continue one, so C3 alone is replaced and the
  // bracket stays.
  EXPECT_EQ(c->files[0].name, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  auto d = json::decode<rec::Answer>("{\"files\":[[\"1\",\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"p\",3]]}");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->files[0].name, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

  // A skipped member may hold a number out of range; a whole value read from it may not.
  auto skipped = json::decode<rec::Answer>("{\"n\":1e400,\"files\":[],\"deep\":[{\"m\":-1e999}]}");
  ASSERT_TRUE(skipped) << skipped.error().message();
  // Reading into json::Value keeps the whole tree, so nothing counts as skipped and the number
  // fails even three levels down. The largest double is about 1.8e308, which 2e400 exceeds.
  EXPECT_EQ(decode_error<json::Value>("[1,{\"a\":[2e400]}]"), "number out of range at line 1 column 14");
  EXPECT_EQ(decode_error<nlohmann::json>("{\"a\":1e400}"), "number out of range at line 1 column 10");
  EXPECT_EQ(decode_error<std::optional<double>>("1e400"), "number out of range at line 1 column 5");
  // Only overflow is refused. A number too small for a double is accepted and becomes zero.
  EXPECT_EQ(decode_error<double>("1e-400"), "<ok>");

  // Nesting is bounded.
  std::string deep = "{\"files\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets sit under an unknown key, so the bound holds for skipped values as well. Sixteen
  // bytes come before the first bracket, which makes column 143 the 127th bracket, or the 128th
  // open level once the outer object is counted.
  EXPECT_EQ(decode_error<rec::Answer>(deep), "recursion limit exceeded at line 1 column 143");
}

TEST(JsonDecode, GateRecords) {
  auto only_line = json::decode<rec::PendingAction>("{\"line\":\"Send it?\"}");
  ASSERT_TRUE(only_line);
  // The members without a key in the text still hold what the struct gave them: an empty string,
  // false and an empty list.
  EXPECT_EQ(only_line->id, "");
  EXPECT_FALSE(only_line->editable);
  EXPECT_TRUE(only_line->sends.empty());
  EXPECT_EQ(only_line->line, "Send it?");

  // In the last case the length named is not that of the array. ["id"] has one element, but
  // elements 1 to 8 are optional and pass as absent, so reading fails at index 9, the required
  // line, and reports length 9.
  const std::vector<Case> actions = {
      {"{\"id\":\"1\",\"tool\":\"t\",\"target\":\"x\",\"lang\":\"de\",\"text\":\"b\",\"subject\":\"s\",\"editable\":"
       "true,"
       "\"markdown\":false,\"sends\":[]}",
       "missing field `line` at line 1 column 115"},
      {"{\"line\":\"l\",\"sends\":[{\"tool\":\"mail\"}]}", "missing field `target` at line 1 column 36"},
      {"{\"line\":\"l\",\"id\":null}", "invalid type: null, expected a string at line 1 column 21"},
      {"{\"line\":\"l\",\"sends\":null}", "invalid type: null, expected a sequence at line 1 column 24"},
      {"{\"line\":\"l\",\"editable\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {"[\"id\"]", "invalid length 9, expected struct PendingAction with 10 elements at line 1 column 6"},
  };
  for (const auto& c : actions) EXPECT_EQ(decode_error<rec::PendingAction>(c.text), c.message) << "text: " << c.text;

  // `next`: null and missing both read as none; a null reply fails the whole answer.
  for (auto text : {"{\"reply\":\"ok\",\"next\":null}", "{\"reply\":\"ok\"}"}) {
    auto a = json::decode<rec::Answered>(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->reply, "ok");
    EXPECT_FALSE(a->next.has_value());
  }
  // Unknown members are skipped inside a nested record too, so extra does no harm to next.
  auto with_next = json::decode<rec::Answered>("{\"next\":{\"line\":\"again\",\"extra\":{\"a\":[1]}}}");
  ASSERT_TRUE(with_next);
  ASSERT_TRUE(with_next->next.has_value());
  EXPECT_EQ(with_next->next->line, "again");
  EXPECT_EQ(decode_error<rec::Answered>("{\"reply\":null}"),
            "invalid type: null, expected a string at line 1 column 13");
  // A fault deep inside passes up unchanged: the message names the innermost missing field without
  // a path to it, and column 41 is the closing brace of the object inside sends.
  EXPECT_EQ(decode_error<rec::Answered>("{\"next\":{\"line\":\"l\",\"sends\":[{\"tool\":\"t\"}]}}"),
            "missing field `target` at line 1 column 41");
  EXPECT_EQ(decode_error<rec::Answered>("{\"next\":5}"),
            "invalid type: integer `5`, expected struct PendingAction at line 1 column 9");

  // The default of false does not stand in for a required field, so an empty array fails rather
  // than reading as dev off.
  EXPECT_EQ(decode_error<rec::DevFlag>("[]"),
            "invalid length 0, expected struct DevFlag with 1 element at line 1 column 2");
  EXPECT_EQ(decode_error<rec::DevFlag>("{\"dev\":1}"),
            "invalid type: integer `1`, expected a boolean at line 1 column 8");
  auto dev = json::decode<rec::DevFlag>("[true]");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->dev);
}

// Command arguments arrive already parsed: the same messages, without positions.
TEST(JsonFromValue, DraftEditsWithoutPositions) {
  using nlohmann::json;
  // The using-declaration makes json mean nlohmann's type within this test, so the reader's
  // namespace has to be spelled ulo::json. The three elements cover an object without subject, a
  // full array, and an array that stops before the optional subject.
  auto ok = ulo::json::from_value<std::vector<rec::DraftEdit>>(
      json::parse(R"([{"index":0,"text":"hi"},[2,"t","s"],[1,"u"]])"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].subject, "");
  EXPECT_EQ((*ok)[1].index, 2u);
  EXPECT_EQ((*ok)[1].subject, "s");
  EXPECT_EQ((*ok)[2].text, "u");

  // An array that is too long has its own message here, "invalid length 4, expected fewer elements
  // in array", where the same fault in text is reported as trailing characters. For [[0]] the
  // length 1 is the index of text, the first required element that is absent.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"([{}])"), "missing field `index`"},
      {json::parse(R"([{"text":"x"}])"), "missing field `index`"},
      {json::parse(R"([{"index":0}])"), "missing field `text`"},
      {json::parse(R"([{"index":-1,"text":"x"}])"), "invalid value: integer `-1`, expected u64"},
      {json::parse(R"([{"index":1.5,"text":"x"}])"), "invalid type: floating point `1.5`, expected u64"},
      {json::parse(R"(["x"])"), "invalid type: string \"x\", expected struct DraftEdit"},
      {json::parse(R"([[0]])"), "invalid length 1, expected struct DraftEdit with 3 elements"},
      {json::parse(R"([[0,"t","s","extra"]])"), "invalid length 4, expected fewer elements in array"},
      {json::parse(R"({"index":0})"), "invalid type: map, expected a sequence"},
      {json(nullptr), "invalid type: null, expected a sequence"},
  };
  for (const auto& [v, msg] : cases) EXPECT_EQ(value_error<std::vector<rec::DraftEdit>>(v), msg) << v.dump();
}

// Command arguments arrive parsed; a deep one must fail like a deep text, not exhaust the stack.
TEST(JsonFromValue, NestingIsBounded) {
  using nlohmann::json;
  constexpr int kDeep = 25000;
  std::string text = R"([{"index":0,"text":"x","subject":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}]";
  json deep = json::parse(text);
  // A list under subject would also be a type error, since a string is expected there. The
  // expected message shows that the depth fault is the one reported.
  EXPECT_EQ(value_error<std::vector<rec::DraftEdit>>(deep), "recursion limit exceeded");
  // The two extra levels are the outer array and the object that holds subject.
  EXPECT_EQ(ulo::json::nesting_depth(deep), static_cast<std::size_t>(kDeep + 2));
  // The conversion itself stays within the limit whatever it is given.
  auto v = ulo::json::Value::from_nlohmann(deep);
  std::size_t depth = 0;
  const ulo::json::Value* at = &v;
  while (at && (at->is_array() || at->is_object())) {
    ++depth;
    if (at->is_array()) at = at->items().empty() ? nullptr : &at->items()[0];
    else at = at->members().empty() ? nullptr : &at->members().back().value;
  }
  EXPECT_LE(depth, static_cast<std::size_t>(ulo::json::kMaxDepth));
  // Within the limit a nested value reads as before.
  json nested = json::parse(std::string(100, '[') + std::string(100, ']'));
  // The target type accepts a value of whatever kind, so nothing but the nesting could make this
  // one fail.
  EXPECT_TRUE(ulo::json::from_value<nlohmann::json>(nested));
}

TEST(JsonDebugQuoted, ControlCharactersEscaped) {
  EXPECT_EQ(ulo::json::debug_quoted(std::string("a\0\x1f\x7f", 4)), R"("a\0\u{1f}\u{7f}")");
  // C1 controls (U+0080..U+009F) too; the characters around them pass as they are.
  EXPECT_EQ(ulo::json::debug_quoted("x\xc2\x80y\xc2\x9f\xc2\xa0\xc3\xa9"), "\"x\\u{80}y\\u{9f}\xc2\xa0\xc3\xa9\"");
}

TEST(JsonRead, ScalarTypesAndNumberRules) {
  EXPECT_EQ(decode_error<std::uint64_t>("18446744073709551615"), "<ok>");
  // 2^32 is one more than a u32 can hold. It is still an integer, so the fault is an invalid value
  // and not an invalid type.
  EXPECT_EQ(decode_error<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(decode_error<std::int64_t>("-9223372036854775808"), "<ok>");
  // 2^63 is one past the largest i64, while -2^63 just above still fits, so the two limits are not
  // symmetric.
  EXPECT_EQ(decode_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // An integer may be read as a double, but not the reverse: even 1.0 is refused where a u64 is
  // expected.
  EXPECT_EQ(*json::decode<double>("5"), 5.0);
  // A list is refused before it is entered, and nothing has been consumed yet, hence column 0.
  EXPECT_EQ(decode_error<double>("[]"), "invalid type: sequence, expected f64 at line 1 column 0");
  EXPECT_EQ(decode_error<std::string>("\"a\\\"b\\n\\u0001\""), "<ok>");
  EXPECT_EQ(decode_error<std::uint64_t>("\"a\\\"b\\n\\u0001\\\\\""),
            "invalid type: string \"a\\\"b\\n\\u{1}\\\\\", expected u64 at line 1 column 16");
  EXPECT_EQ(decode_error<std::uint64_t>("0.000001"),
            "invalid type: floating point `0.000001`, expected u64 at line 1 column 8");
  EXPECT_EQ(decode_error<std::uint64_t>("-2.5e-3"),
            "invalid type: floating point `-0.0025`, expected u64 at line 1 column 7");
  // The value underflows to zero, and the message writes 0.0 so that it still reads as a floating
  // point number.
  EXPECT_EQ(decode_error<std::uint64_t>("1e-400"),
            "invalid type: floating point `0.0`, expected u64 at line 1 column 6");
  auto s = json::decode<std::string>("\"\\u00e9\\ud83d\\ude00/\\/\"");
  ASSERT_TRUE(s);
  // The two halves d83d and de00 join into one character, 0x10000 + (0x3d << 10) + 0x200 =
  // U+1F600, which takes four bytes in UTF-8. The escaped slash decodes to a plain one.
  EXPECT_EQ(*s, "\xC3\xA9\xF0\x9F\x98\x80//");
  auto m = json::decode<std::map<std::string, std::uint64_t>>("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(m);
  // In a map the last of repeated keys wins without an error, unlike a record, where a repeated
  // known field is refused.
  EXPECT_EQ(m->at("a"), 3u);
  using Map = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(decode_error<Map>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
}

// A whole document read as a value: every string must be UTF-8 and every number in range.
TEST(JsonParse, WholeDocumentFaults) {
  // The first case passes when skip is merely an unknown member of a record. Here the document is
  // kept whole, so its number must be in range.
  const std::vector<Case> cases = {
      {"{\"skip\":1e400}", "number out of range at line 1 column 13"},
      {"[0, -1e309]", "number out of range at line 1 column 10"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xC3\":1}", "invalid unicode code point at line 1 column 5"},
      {"[\"ok\",\n \"\xE0\x80\x80\"]", "invalid unicode code point at line 2 column 6"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << "text: " << c.text;
    EXPECT_EQ(r.error().message(), c.message) << "text: " << c.text;
  }
  // 1e308 lies just under the largest double and 1e-400 rounds to zero, so neither counts as out
  // of range.
  auto fine = json::parse("[1e308, 1e-400, \"\xC3\xA9\"]");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_FALSE(fine->items()[0].out_of_range());
}

TEST(JsonParse, TreeKeepsOrderDuplicatesAndPositions) {
  auto doc = json::parse("{\"b\": 1,\n \"a\": [true, null],\n \"b\": \"x\"}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_object());
  const auto& ms = doc->members();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].key, "b");
  EXPECT_EQ(ms[1].key, "a");
  EXPECT_EQ(ms[2].key, "b");
  EXPECT_EQ(doc->count("b"), 2u);
  // find returns the first of repeated keys, here the number 1, whereas the conversion to nlohmann
  // further down keeps the last, "x". Code that switches between the two sees different values for
  // such input.
  EXPECT_EQ(doc->find("b")->as_u64(), 1u);
  EXPECT_EQ(ms[1].value.items().size(), 2u);
  EXPECT_EQ(ms[1].value.before(), (json::Pos{2, 6}));
  EXPECT_EQ(ms[1].value.end(), (json::Pos{2, 18}));
  EXPECT_EQ(ms[2].value.end(), (json::Pos{3, 9}));
  EXPECT_EQ(doc->end(), (json::Pos{3, 10}));

  // To nlohmann: keys sorted, the last of repeated keys wins, number kinds kept.
  EXPECT_EQ(json::dump(doc->to_nlohmann()), "{\"a\":[true,null],\"b\":\"x\"}");
  // An integer cannot hold negative zero, so -0 is kept as a floating point number and written as
  // -0.0. The first number is above the i64 range and has to stay unsigned.
  auto nums = json::parse("[18446744073709551615,-5,1.5,-0]");
  ASSERT_TRUE(nums);
  EXPECT_EQ(json::dump(nums->to_nlohmann()), "[18446744073709551615,-5,1.5,-0.0]");

  // From nlohmann: no positions, so errors carry none.
  auto v = json::Value::from_nlohmann(nlohmann::json::parse(R"({"x":[1,-2,2.5,"s",{"k":false}]})"));
  EXPECT_FALSE(v.has_position());
  EXPECT_EQ(json::dump(v.to_nlohmann()), R"({"x":[1,-2,2.5,"s",{"k":false}]})");
  EXPECT_EQ(json::invalid_type(v, "a string").message(), "invalid type: map, expected a string");
  // A custom error points at the end of the value it is given, the same column 18 as checked
  // above.
  EXPECT_EQ(json::custom(*doc->find("a"), "bad").message(), "bad at line 2 column 18");

  EXPECT_EQ(json::parse("1 2").error().message(), "trailing characters at line 1 column 3");
  EXPECT_TRUE(json::parse(" \t\r\n[]\r\n"));
  // Only space, tab, carriage return and newline count as white space in JSON, so the byte A0 is
  // taken for the start of a value.
  EXPECT_EQ(json::parse("\xA0[]").error().message(), "expected value at line 1 column 1");
}

TEST(JsonWrite, CompactOrderedSortedAndLenient) {
  nlohmann::json generic = {{"text", "t"}, {"index", 0}, {"subject", "s"}};
  // A plain nlohmann object sorts its keys, so index comes first although text was put in first.
  // The object built below keeps the order of insertion instead.
  EXPECT_EQ(json::dump(generic), R"({"index":0,"subject":"s","text":"t"})");

  auto o = json::object();
  json::put_unless_empty(o, "id", "");
  json::put(o, "tool", "mail");
  json::put(o, "line", std::optional<std::string>{});
  json::put(o, "gen", std::optional<std::uint64_t>{7});
  json::put(o, "sends", json::array());
  json::put(o, "editable", false);
  // The empty id and the empty optional line leave no key behind. An empty list and false are
  // still written, as put drops neither.
  EXPECT_EQ(json::dump(o), R"({"tool":"mail","gen":7,"sends":[],"editable":false})");

  // Invalid UTF-8 never throws; it is replaced.
  nlohmann::json bad = {{"name", std::string("a\xFF"
                                             "b")}};
  // The literal is split before b because a hex escape takes in every hex digit that follows, and
  // b is one. Joined, it would no longer be the intended bytes.
  EXPECT_EQ(json::dump(bad),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_EQ(json::dump(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(json::dump(nlohmann::json("a\"\n\x01")), R"("a\"\n\u0001")");

  // E2 82 is the valid start of a three-byte sequence, so the cut-off pair becomes a single
  // U+FFFD. In the surrogate below, A0 may not follow ED, so each of the three bytes is replaced
  // on its own.
  EXPECT_EQ(ulo::enc::valid_utf8("ok\xE2\x82"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(ulo::enc::valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is no UTF-8
  EXPECT_TRUE(ulo::enc::is_valid_utf8("\xF0\x9F\x98\x80"));
  // C0 80 is an overlong form of the zero character, which UTF-8 forbids.
  EXPECT_FALSE(ulo::enc::is_valid_utf8("\xC0\x80"));
}

// A member with a rule of its own, through a reader given to the field.
TEST(JsonRecord, FieldWithOwnReader) {
  struct Feed {
    std::string version;
    std::optional<std::string> notes;
  };
  auto read_feed = [](const json::Value& v) -> Result<Feed> {
    Feed f;
    // The reader gets the member's own value, not the whole record, so json::custom places its
    // error at the end of that value. In {"version":"V1"} that is column 15.
    auto version = [](const json::Value& x) -> Result<std::string> {
      auto s = json::read<std::string>(x);
      // The type is checked before the rule, so a version that is not a string fails with the
      // ordinary type error.
      if (!s) return s.error();
      // The test for an empty string must come first, since front() on one is undefined. An empty
      // version is thereby refused as well.
      if (s->empty() || s->front() == 'V') return json::custom(x, "bad version");
      return *s;
    };
    // Within this lambda the variable rec hides the namespace of the same name.
    json::Record rec("Feed", v);
    rec.field("version", f.version, version, json::required).field("notes", f.notes);
    return rec.finish(f);
  };
  // The parsed tree is a temporary that ends with this statement. The result stays usable because
  // Feed owns its strings.
  auto ok = read_feed(*json::parse(R"({"version":"1.2.0","notes":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "1.2.0");
  EXPECT_FALSE(ok->notes.has_value());
  EXPECT_EQ(read_feed(*json::parse(R"({"version":"V1"})")).error().message(), "bad version at line 1 column 15");
  // A required field with its own reader is still reported as missing in the usual way, at the
  // closing brace.
  EXPECT_EQ(read_feed(*json::parse(R"({"notes":"n"})")).error().message(),
            "missing field `version` at line 1 column 13");
}
