// The link events' route: what each event gives the page and the turn, whichever link read it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/core/link_route.hpp"
#include "link/link.hpp"

namespace {

using namespace ulo_lib;
namespace turn = ulo_lib::turn;
using link::LinkEvent;

// Each row lists what the route should hold for one event, and trailing fields left out keep their
// empty or false defaults. A short row therefore also checks that those fields stay unset: the
// "meeting" row expects neither a page event nor a turn event.
TEST(LinkRoute, EachEventGoesToThePageOrTheTurn) {
  struct Case {
    const char* name;
    LinkEvent event;
    std::optional<PageEvent> page;
    std::optional<turn::TurnEvent> turn;
    // True in the "finished" and "failed" rows only; "reconnecting" reports a stream failure and
    // still leaves it false.
    bool last = false;
    // The short reason for a broken stream, apart from the text the turn gets: status 503 gives
    // "http_503" here, while the turn reads "connecting: refused (503 busy)".
    std::optional<std::string> stream_failed;
    // Three states: empty when the event is no task, otherwise the task's second flag. An engaged
    // false is thus different from empty.
    std::optional<bool> task_waiting;
  };
  // Not const, because the loop below moves each event out of its row. In the "lines" row the keys
  // go in as b, a and come out as a, b, since nlohmann::json keeps object keys sorted.
  Case cases[] = {
      {"transcript", {LinkEvent::Transcript{"Hello", "wor"}}, {}, turn::input::Transcript{"Hello", "wor"}},
      {"reply", {LinkEvent::Reply{"Hi"}}, {}, turn::input::Reply{"Hi"}},
      {"acting", {LinkEvent::Acting{"Looking"}}, {}, turn::input::Acting{"Looking"}},
      {"insert", {LinkEvent::Insert{"text"}}, {}, turn::input::Insert{"text"}},
      {"draft", {LinkEvent::Draft{"d"}}, {}, turn::input::Draft{"d"}},
      {"needs", {LinkEvent::Needs{"Which one?"}}, {}, turn::input::Needs{"Which one?"}},
      {"endpoint", {LinkEvent::Endpoint{}}, {}, turn::input::Endpoint{}},
      {"finished", {LinkEvent::Finished{}}, {}, turn::input::Finished{}, true},
      {"reconnected", {LinkEvent::Reconnected{}}, {}, turn::input::Reconnected{}},
      {"reconnecting",
       {LinkEvent::Reconnecting{}},
       {},
       turn::input::Reconnecting{std::string(kReconnectingLine)},
       false,
       "reconnecting"},
      {"task without a text",
       {LinkEvent::Task{true, false, ""}},
       PageEvent{"ulo:task", R"({"running":true})"},
       {},
       false,
       {},
       false},
      {"task waiting",
       {LinkEvent::Task{false, true, "Waiting for you"}},
       PageEvent{"ulo:task", R"({"running":false,"line":"Waiting for you"})"},
       {},
       false,
       {},
       true},
      {"lines",
       {LinkEvent::Lines{{nlohmann::json::parse(R"({"b":1,"a":2})")}}},
       PageEvent{"ulo:lines", R"([{"a":2,"b":1}])"}},
      {"meeting", {LinkEvent::Meeting{"m1"}}},
      {"failed",
       {LinkEvent::Failed{ulo::Error("refused", link::HttpFailure{503, "busy"}).context("connecting")}},
       {},
       turn::input::Failed{"connecting: refused (503 busy)"},
       true,
       "http_503"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRoute r = route_link_event(std::move(c.event));
    EXPECT_EQ(r.page, c.page);
    EXPECT_EQ(r.turn, c.turn);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.stream_failed, c.stream_failed);
    EXPECT_EQ(r.task_waiting, c.task_waiting);
    EXPECT_FALSE(r.speech);
    EXPECT_FALSE(r.file);
    EXPECT_FALSE(r.signed_out);
    // The row is picked by its name, so renaming "failed" breaks this check. The string_view makes
    // it compare the characters, not the pointers.
    EXPECT_EQ(r.failure.has_value(), std::string_view(c.name) == "failed");
  }
}

// Speech and files carry their bytes to the reader, which stamps the chunk with its generation.
TEST(LinkRoute, SpeechAndFilesKeepTheirBytes) {
  LinkRoute speech = route_link_event({LinkEvent::Audio{{1, 2, 3}}});
  ASSERT_TRUE(speech.speech);
  EXPECT_FALSE(speech.page || speech.turn);
  // The route holds raw bytes without a generation; the 7 is added only here. Bytes 1, 2, 3 split
  // into the 6-bit groups 0, 16, 8, 3, which base64 writes as AQID.
  EXPECT_EQ(speech_event(7, *speech.speech), (PageEvent{"ulo:audio", R"({"gen":7,"data":"AQID"})"}));

  LinkRoute file = route_link_event({LinkEvent::File{"report.pdf", {9, 8}}});
  ASSERT_TRUE(file.file);
  EXPECT_EQ(file.file->name, "report.pdf");
  EXPECT_EQ(file.file->bytes, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_FALSE(file.page || file.turn || file.speech);
}

// A 401 drops the error's own message and keeps the server's body, while a 503 keeps the context
// chain and appends status and body. Without an HttpFailure only the chain is left.
TEST(LinkRoute, FailureWords) {
  struct Case {
    const char* name;
    ulo::Error error;
    LinkFailureWords words;
  } cases[] = {
      {"401",
       ulo::Error("no", link::HttpFailure{401, "token expired"}),
       {"signed out by the server: token expired", true}},
      {"503",
       ulo::Error("refused", link::HttpFailure{503, "busy"}).context("dial"),
       {"dial: refused (503 busy)", false}},
      {"no answer", ulo::Error("plain").context("reading server stream"), {"reading server stream: plain", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_failure_words(c.error), c.words);
  }
  // A 401 asks for the early refresh through the route as well.
  LinkRoute r = route_link_event({LinkEvent::Failed{cases[0].error}});
  // The route was built from cases[0], so the 401 row has to stay first in the table.
  EXPECT_TRUE(r.signed_out);
  EXPECT_EQ(r.turn, (std::optional<turn::TurnEvent>(turn::input::Failed{"signed out by the server: token expired"})));
}

}  // namespace
