// The server message protocol: one table of messages and what each becomes.
#include <gtest/gtest.h>

#include "link/link.hpp"
#include "link/protocol.hpp"
#include "runtime/log.hpp"

using namespace ulo_lib::link;

namespace {

// What a decoded message became, written compactly for the table.
std::string describe(const ulo::Result<std::optional<LinkEvent>>& r) {
  // A failed result prints its whole error chain, so a row can check the outer context and the
  // inner cause together. The result has to be tested before the optional inside it, because a
  // failure holds no optional to look at.
  if (!r) return "error: " + r.error().chain();
  if (!*r) return "nothing";
  // The first star opens the result and the second the optional, both tested above. The reference
  // points into `r`, which outlives this call.
  const LinkEvent& e = **r;
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The leading word comes from the event's own `name()` and the fields from the type the
        // variant holds, so a row checks that the two agree.
        std::string n(e.name());
        // Fields follow the name behind bars, so an absent member still shows: a bare transcript
        // gives "transcript||". A type with no branch here, such as endpoint or finished, falls
        // through to the last `else` and prints its name alone. A new event type with fields would
        // compile that way too, and its fields would go unchecked until it gets a branch.
        if constexpr (std::is_same_v<V, LinkEvent::Transcript>) return n + "|" + v.final_text + "|" + v.interim;
        else if constexpr (std::is_same_v<V, LinkEvent::Acting>) return n + "|" + v.what;
        else if constexpr (std::is_same_v<V, LinkEvent::Reply> || std::is_same_v<V, LinkEvent::Insert> ||
                           std::is_same_v<V, LinkEvent::Draft> || std::is_same_v<V, LinkEvent::Needs>)
          return n + "|" + v.text;
        else if constexpr (std::is_same_v<V, LinkEvent::Task>)
          return fmt::format("{}|busy={}|waiting={}|{}", n, v.busy, v.waiting, v.text);
        else if constexpr (std::is_same_v<V, LinkEvent::Lines>) return n + "|" + nlohmann::json(v.lines).dump();
        else if constexpr (std::is_same_v<V, LinkEvent::Meeting>) return n + "|" + v.id;
        else if constexpr (std::is_same_v<V, LinkEvent::File>)
          return n + "|" + v.name + "|" + std::string(v.bytes.begin(), v.bytes.end());
        else return n;
      },
      e.value);
}

// Both members point at string literals, so a row owns nothing and can be copied freely.
struct Case {
  const char* text;
  const char* want;  // exact description, or a prefix ending in '*'
};

}  // namespace

// Rows do not depend on each other: each is one message given to a fresh call. To cover a new
// message kind, add a row and, if the event has fields, a branch in `describe`.
TEST(DecodeServerMessage, CaseTable) {
  const Case cases[] = {
      // Every kind, and absent members read as empty.
      {R"({"type":"transcript","final":"a","interim":"b"})", "transcript|a|b"},
      {R"({"type":"transcript"})", "transcript||"},
      {R"({"type":"reply","text":"hi"})", "reply|hi"},
      {R"({"type":"reply"})", "reply|"},
      {R"({"type":"reply","text":"hi","extra":[1,{"x":null}]})", "reply|hi"},
      {R"({"text":"hi","type":"reply"})", "reply|hi"},
      {R"({"type":"acting","what":"mail"})", "acting|mail"},
      {R"({"type":"insert","text":"x"})", "insert|x"},
      {R"({"type":"draft","text":"d"})", "draft|d"},
      {R"({"type":"needs","text":"n"})", "needs|n"},
      {R"({"type":"endpoint"})", "endpoint"},
      {R"({"type":"finished"})", "finished"},
      {R"({"type":"meeting","id":"m1"})", "meeting|m1"},
      // Task states.
      {R"({"type":"task","state":"waiting","text":"t"})", "task|busy=true|waiting=true|t"},
      {R"({"type":"task","state":"working"})", "task|busy=true|waiting=false|"},
      {R"({"type":"task","state":"done"})", "task|busy=false|waiting=false|"},
      {R"({"type":"task","state":"idle"})", "task|busy=false|waiting=false|"},
      {R"({"type":"task","state":"failed"})", "task|busy=false|waiting=false|"},
      {R"({"type":"task","state":"cancelled"})", "task|busy=false|waiting=false|"},
      {R"({"type":"task","state":"Done"})", "task|busy=true|waiting=false|"},
      {R"({"type":"task"})", "task|busy=true|waiting=false|"},
      // Lines are handed on as they came (object members come out sorted).
      {R"({"type":"lines","lines":[{"b":1,"a":"x"},3,null,"s"]})", R"(lines|[{"a":"x","b":1},3,null,"s"])"},
      {R"({"type":"lines"})", "lines|[]"},
      {R"({"type":"lines","lines":{"a":1}})", "error: decoding server message: invalid type*"},
      // Files: whole ones only.
      {R"({"type":"file","name":"a.txt","bytes":3,"data":"YWJj"})", "file|a.txt|abc"},
      {R"({"type":"file","name":"a.txt","bytes":4,"data":"YWJj"})", "nothing"},
      {R"({"type":"file","name":"b","bytes":2,"data":"YWI="})", "file|b|ab"},
      {R"({"type":"file","name":"b","bytes":2,"data":"YWI"})", "nothing"},
      {R"({"type":"file","name":"b","bytes":2,"data":"YWJ="})", "nothing"},  // not canonical
      {R"({"type":"file","name":"b","bytes":1,"data":"Y@=="})", "nothing"},
      {R"({"type":"file","name":"only-name"})", "file|only-name|"},
      {R"({"type":"file","name":"b","bytes":-1,"data":""})", "error: decoding server message: *"},
      {R"({"type":"file","name":"b","bytes":1.0,"data":""})", "error: decoding server message: *"},
      {R"({"type":"file","name":"b","bytes":1e0,"data":""})", "error: decoding server message: *"},
      // The server's error message.
      {R"({"type":"error","message":"boom"})", "error: server: boom"},
      {R"({"type":"error"})", "error: server: "},
      // Unknown kinds are ignored; "type" matches exactly.
      {R"({"type":"Reply","text":"hi"})", "nothing"},
      {R"({"type":" reply","text":"hi"})", "nothing"},
      {R"({"type":"weather","temp":3})", "nothing"},
      // Unreadable messages.
      {R"(not json)", "error: decoding server message: *"},
      {R"({"type":"reply","text":5})", "error: decoding server message: invalid type: integer `5`*"},
      {R"({"type":"reply","text":null})", "error: decoding server message: invalid type: null*"},
      {R"({"type":"reply","text":"a","text":"b"})", "error: decoding server message: duplicate field `text`*"},
      {R"({"type":"reply","type":"reply"})", "error: decoding server message: duplicate field `type`*"},
      {R"({"text":"a"})", "error: decoding server message: missing field `type`*"},
      {R"({"type":5})", "error: decoding server message: invalid type: integer `5`*"},
      {R"("reply")",
       "error: decoding server message: invalid type: string \"reply\", expected internally tagged enum Down*"},
      {R"(42)", "error: decoding server message: invalid type: integer `42`, expected internally tagged enum Down*"},
      {R"(null)", "error: decoding server message: invalid type: null, expected internally tagged enum Down*"},
      {R"([{"type":"reply"}])", "error: decoding server message: invalid type: sequence*"},
      {R"({"type":"finished"} {"type":"finished"})", "error: decoding server message: trailing characters*"},
      {"{\"type\":\"finished\"} \t\r\n", "finished"},
  };
  // The checks in the loop are EXPECTs, so one wrong row does not hide the rows after it. Each
  // failure prints the message text, since rows have no names.
  for (const auto& c : cases) {
    auto got = describe(decode_server_message(c.text));
    // Copied into a string because the star has to be cut off and the table is const.
    std::string want = c.want;
    // The empty test comes first because `back()` on an empty string is undefined. An expected
    // text that really ends in a star cannot be written in this table, as it would be read as a
    // prefix.
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      // With a prefix the rest of the error stays unchecked. "error: decoding server message: *"
      // pins the outer context and leaves the cause open.
      EXPECT_TRUE(got.starts_with(want)) << c.text << "\n  got:  " << got << "\n  want: " << want << "...";
    } else {
      EXPECT_EQ(got, want) << c.text;
    }
  }
}

TEST(DecodeServerMessage, BrokenFileAndUnknownKindOnlyLog) {
  // The capture has to exist before the decode, or the log line would be written with nothing
  // there to catch it.
  ulo::log::Capture cap;
  // The message claims 9 bytes and carries 3. That is no error to the caller, so `ok()` holds, and
  // the log line is the sign that a file was lost.
  EXPECT_TRUE(decode_server_message(R"({"type":"file","name":"a","bytes":9,"data":"YWJj"})").ok());
  EXPECT_TRUE(cap.contains("a file from the server that did not arrive whole: not saved"));
}

// Text that cannot be read and an error the server reports both come back as failures, and the
// kind is what tells them apart.
TEST(DecodeServerMessage, ErrorsHaveTheirLinkKinds) {
  auto bad = decode_server_message("{");
  // An ASSERT, because the next line reads `error()`, which needs a failed result.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(link_error_kind(bad.error()), "protocol");
  auto server = decode_server_message(R"({"type":"error","message":"x"})");
  ASSERT_FALSE(server.ok());
  // `message()` is the outermost text alone, without the causes that `chain()` adds, so the
  // server's words must sit in that same text.
  EXPECT_EQ(server.error().message(), "server: x");
  EXPECT_EQ(link_error_kind(server.error()), "server_error");
}

// A member of the wrong JSON type is named in the error, so a server fault can be found.
TEST(DecodeServerMessage, WrongTypeErrorsNameTheMember) {
  // Each pair is a message and the member its error must name. The row with -1 has a number where
  // a number belongs, but a count below zero is refused and must name `bytes` just the same.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"reply","text":5})", "text"},
      {R"({"type":"transcript","final":"a","interim":true})", "interim"},
      {R"({"type":"acting","what":null})", "what"},
      {R"({"type":"task","state":"done","text":[1]})", "text"},
      {R"({"type":"task","state":{}})", "state"},
      {R"({"type":"lines","lines":{"a":1}})", "lines"},
      {R"({"type":"error","message":1.5})", "message"},
      {R"({"type":"meeting","id":7})", "id"},
      {R"({"type":"file","name":"a","bytes":"3","data":"YWJj"})", "bytes"},
      {R"({"type":"file","name":"a","bytes":-1,"data":""})", "bytes"},
      {R"({"type":"file","name":2,"bytes":3,"data":"YWJj"})", "name"},
      {R"({"type":"file","name":"a","bytes":3,"data":false})", "data"},
  };
  for (const auto& [text, member] : cases) {
    auto r = decode_server_message(text);
    ASSERT_FALSE(r.ok()) << text;
    // The outermost text is the same for every row. The member's name belongs deeper in the chain,
    // which is why the next check searches `chain()` instead.
    EXPECT_EQ(r.error().message(), "decoding server message") << text;
    // The backquotes are part of the search, so the name must appear as a whole member and not as
    // a piece of some other word in the error.
    EXPECT_NE(r.error().chain().find(fmt::format("member `{}`", member)), std::string::npos)
        << text << "\n  got: " << r.error().chain();
  }
}
