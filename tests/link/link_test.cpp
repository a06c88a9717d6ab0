// The link session and its dial, against the scripted loopback WSS server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/turn/turn.hpp"
#include "link/link.hpp"
#include "link_support.hpp"
#include "runtime/channel.hpp"
#include "support/paused_clock.hpp"
#include "support/raw_ws_server.hpp"

using namespace ulo_lib::link;
using namespace link_test;
namespace rt = ulo::rt;

namespace {

// Both ends of one link. Tests drop the handle or close the receiver separately to see how the
// session takes the loss of either side.
struct Session {
  LinkHandle link;
  EventLog events;
};

// Makes the events queue, moves its sender into the session and keeps the receiver. No sender
// stays behind here, so the queue can end when the session lets go of its own, which is what
// until_end() waits for.
Session open(const DialSettings& dial, const std::string& url, std::string token = "tok", bool end_on_finished = true) {
  auto [tx, rx] = rt::channel<LinkEvent>(kLinkEventRoom);
  auto h = start_link(url, token_of(std::move(token)), std::move(tx), end_on_finished, dial);
  return Session{std::move(h), EventLog{std::move(rx)}};
}

}  // namespace

TEST(LinkUrl, ModesAndTheHeldModeOfFeedback) {
  using ulo_lib::turn::Mode;
  // The parts come in a fixed order: server, /loop, the mode's own query, then ver and os. A held
  // mode is added after them.
  EXPECT_EQ(link_url("wss://s", Mode::normal(), "0.1.0", "linux"),
            "wss://s/loop?mode=chat&endpoint=1&ver=0.1.0&os=linux");
  EXPECT_EQ(link_url("ws://h:1", Mode::meeting(), "1", "windows"), "ws://h:1/loop?mode=meeting&ver=1&os=windows");
  // The wrapped mode shows only as held=dictate at the end; the mode parameter stays feedback.
  EXPECT_EQ(link_url("wss://s", Mode::feedback(Mode::dictate()), "1", "linux"),
            "wss://s/loop?mode=feedback&ver=1&os=linux&held=dictate");
  // A record turn is called note in the query and brings its note id along, while its held name
  // further down is record.
  EXPECT_EQ(link_url("wss://s", Mode::record("n-1"), "1", "linux"), "wss://s/loop?mode=note&note=n-1&ver=1&os=linux");
}

TEST(LinkUrl, TheLinkKnowsAModeOnlyByItsQueryAndHeldName) {
  // The query text goes in as given, so a mode this code has not heard of works without a change
  // here.
  EXPECT_EQ(link_url("wss://s", "mode=x&y=1", "2", "linux"), "wss://s/loop?mode=x&y=1&ver=2&os=linux");
  EXPECT_EQ(link_url("wss://s", "mode=feedback", "2", "linux", "record"),
            "wss://s/loop?mode=feedback&ver=2&os=linux&held=record");
  using ulo_lib::turn::Mode;
  // The held name leaves out the note id, and a mode that holds nothing gives no name rather than
  // an empty one.
  EXPECT_EQ(held_mode_name(Mode::feedback(Mode::record("n"))), std::optional<std::string_view>("record"));
  EXPECT_EQ(held_mode_name(Mode::normal()), std::nullopt);
}

TEST(LinkErrorKind, TableOfChains) {
  // The status sits on the inner error and the text about connecting on the outer one, as a
  // refused dial produces them. The kind needs both: the outer text selects the connecting case
  // and the status refines it, 401 to unauthorized and 503 to http_503.
  ulo::Error refused401 = ulo::Error("the server refused the upgrade: 401 Unauthorized", HttpFailure{401, "no"})
                              .context("connecting to wss://x");
  ulo::Error refused503 = ulo::Error("refused", HttpFailure{503, ""}).context("connecting to wss://x");
  struct Case {
    ulo::Error e;
    const char* kind;
  } cases[] = {
      {refused401, "unauthorized"},
      {refused503, "http_503"},
      {ulo::Error("Connection refused").context("connecting to wss://x"), "connect"},
      {ulo::Error("eof").context("reading server stream"), "dropped"},
      {ulo::Error("bad").context("decoding server message"), "protocol"},
      {ulo::Error("server: boom"), "server_error"},
      {ulo::Error("x").context("building request"), "other"},
      {ulo::Error("token is not a valid header value"), "other"},
      {ulo::Error(std::string(kMeetingDropped)), "other"},
      // Only the outermost text decides.
      {ulo::Error("connecting to x").context("something else"), "other"},
  };
  for (auto& c : cases) EXPECT_EQ(link_error_kind(c.e), c.kind) << c.e.chain();
  // The search goes down the chain, so the payload is found although context() put another error
  // around it.
  auto h = find_http_failure(refused401);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 401);
  EXPECT_EQ(h->body, "no");
  EXPECT_FALSE(find_http_failure(ulo::Error("x")));
}

// The link's own errors carry their kind: the kind decides, whatever the text, and only on the
// outermost member.
TEST(LinkErrorKind, TheOuterPayloadDecides) {
  using K = LinkFailure::Kind;
  // Beside the kind, each case states whether the error is final. Protocol and server errors are;
  // a failed connection or a dropped link is not, and neither is an error without a kind of its
  // own on the outside.
  struct Case {
    ulo::Error e;
    const char* kind;
    bool final;
  } cases[] = {
      {ulo::Error("a", LinkFailure{K::Connect}), "connect", false},
      {ulo::Error("b", LinkFailure{K::Dropped}), "dropped", false},
      {ulo::Error("c", LinkFailure{K::Protocol}), "protocol", true},
      {ulo::Error("d", LinkFailure{K::Server}), "server_error", true},
      // The payload wins over a text that reads otherwise.
      {ulo::Error("server: boom", LinkFailure{K::Dropped}), "dropped", false},
      {ulo::Error("x").context("connecting to y", LinkFailure{K::Protocol}), "protocol", true},
      // An inner member's kind does not count.
      {ulo::Error("x", LinkFailure{K::Server}).context("outer"), "other", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(link_error_kind(c.e), c.kind) << c.e.chain();
    EXPECT_EQ(link_error_is_final(c.e), c.final) << c.e.chain();
  }
  // The producers attach it and keep their texts.
  auto dial = map_connect_error(ulo::Error("Connection refused"), "wss://x");
  EXPECT_EQ(dial.chain(), "connecting to wss://x: Connection refused");
  ASSERT_TRUE(dial.payload<LinkFailure>());
  EXPECT_EQ(dial.payload<LinkFailure>()->kind, K::Connect);
  // Unfinished JSON is a protocol failure, whereas the well-formed error message below is a server
  // failure. Both come from the same decoder and are told apart by the payload.
  auto bad = decode_server_message("{");
  ASSERT_FALSE(bad.ok());
  ASSERT_TRUE(bad.error().payload<LinkFailure>());
  EXPECT_EQ(bad.error().payload<LinkFailure>()->kind, K::Protocol);
  auto server = decode_server_message(R"({"type":"error","message":"no"})");
  ASSERT_FALSE(server.ok());
  ASSERT_TRUE(server.error().payload<LinkFailure>());
  EXPECT_EQ(server.error().payload<LinkFailure>()->kind, K::Server);
}

// Tab, printable characters and bytes from 0x80 up pass; line feed, carriage return, NUL and DEL
// do not. A line break let through would end the header line inside the token.
TEST(HeaderValue, ControlBytesAreRefused) {
  EXPECT_TRUE(is_valid_header_value("tolvex, abc.def-ghi_\t~"));
  // The value that an empty token produces. It has to count as valid for EmptyTokenStillDials to
  // reach the server.
  EXPECT_TRUE(is_valid_header_value("tolvex, "));
  EXPECT_TRUE(is_valid_header_value("tolvex, \xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("tolvex, a\nb"));
  EXPECT_FALSE(is_valid_header_value("tolvex, a\rb"));
  // The length is given because a plain literal would stop at the NUL and test only "tolvex, a".
  // The 11 bytes are eight for the prefix, then a, NUL and b.
  EXPECT_FALSE(is_valid_header_value(std::string("tolvex, a\0b", 11)));
  EXPECT_FALSE(is_valid_header_value("tolvex, a\x7F"));
}

TEST(LinkSession, SendsTheExactSubprotocolHeaderAndItsFramesInOrder) {
  auto dial = trusting_test_ca();
  std::vector<ulo_test::WsFrame> got;
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    // All three frames are read before the first answer is sent, so got is complete once the test
    // has seen the events.
    for (int i = 0; i < 3; ++i)
      if (auto m = p.recv()) got.push_back(*m);
    p.send_text(R"({"type":"reply","text":"ok"})");
    p.send_binary("\x01\x02");
    p.send_text(R"({"type":"finished"})");
    p.wait_closed();
  });
  // Counted before the link starts, so that waiting for this number again means waiting for the
  // session's own tasks to end.
  const auto tasks = rt::live_tasks();
  auto s = open(dial, srv.url("/loop?mode=chat&endpoint=1&ver=0.1.0&os=linux"), "abc.DEF-123");
  // Nothing waits for the connection here: frames sent while the dial is still under way have to
  // be queued and go out in this order.
  s.link.send(LinkFrame::text(R"({"type":"audio","rate":48000})"));
  s.link.send(LinkFrame::audio({1, -2}));
  s.link.send(LinkFrame::text(R"({"type":"end"})"));
  auto evs = s.events.until_end();
  EXPECT_EQ(names(evs), (std::vector<std::string>{"reply", "audio", "finished"}));
  ASSERT_EQ(evs.size(), 3u);
  // Binary messages from the server come through as raw bytes; they are not turned into 16-bit
  // samples on the way.
  EXPECT_EQ(evs[1].get<LinkEvent::Audio>()->bytes, (std::vector<std::uint8_t>{1, 2}));

  ASSERT_EQ(srv.requests().size(), 1u);
  auto req = srv.requests()[0];
  // The token travels as the second offered subprotocol, after the fixed name.
  EXPECT_EQ(req.protocol_header, "tolvex, abc.DEF-123");
  EXPECT_EQ(req.target, "/loop?mode=chat&endpoint=1&ver=0.1.0&os=linux");
  EXPECT_EQ(req.host_header, "127.0.0.1:" + std::to_string(srv.port()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ulo_test::WsFrame{false, R"({"type":"audio","rate":48000})"}));
  // Samples go out as little-endian 16-bit values: 1 becomes 01 00, and -2, which is FFFE, becomes
  // FE FF.
  EXPECT_EQ(got[1], (ulo_test::WsFrame{true, std::string("\x01\x00\xFE\xFF", 4)}));
  EXPECT_EQ(got[2], (ulo_test::WsFrame{false, R"({"type":"end"})"}));
  // The session ended (its tasks are done): later frames are dropped.
  ASSERT_TRUE(ulo_test::wait_tasks_done(tasks));
  EXPECT_TRUE(s.link.is_closed());
}

// Each link dials with the settings its starter gave: two sessions at once against one server,
// only the one that trusts the test CA gets through.
TEST(LinkSession, EachSessionDialsWithItsOwnSettings) {
  ulo_test::WsTestServer srv;
  srv.on_connection([](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"finished"})");
    p.wait_closed();
  });
  DialSettings untrusting;
  untrusting.ca_bundle = "/nonexistent/bundle.pem";  // neither the system's roots nor the test CA
  auto trusted = open(trusting_test_ca(), srv.url("/loop"));
  // Started while the trusted session may still be dialling, so settings shared between links
  // would show up as a wrong result in one of the two.
  auto refused = open(untrusting, srv.url("/loop"));
  EXPECT_EQ(names(trusted.events.until_end()), std::vector<std::string>{"finished"});
  // failure_of() returns a pointer into this list, so the list needs a name and must outlive e.
  // Passing the temporary directly would leave e dangling.
  auto evs = refused.events.until_end();
  auto* e = failure_of(evs);
  ASSERT_TRUE(e);
  // A certificate that cannot be checked counts as a failed connection, the same kind as a closed
  // port.
  EXPECT_EQ(link_error_kind(*e), "connect");
}

TEST(LinkSession, RefusedUpgradeKeepsStatusAndBody) {
  auto dial = trusting_test_ca();
  struct Case {
    int status;
    std::string body;
    std::string kind;
  } cases[] = {{401, "token expired", "unauthorized"}, {503, "busy \xFF here", "http_503"}, {403, "", "http_403"}};
  for (auto& c : cases) {
    ulo_test::WsTestServer srv;
    srv.answer({.status = c.status, .body = c.body});
    auto url = srv.url("/loop?mode=chat");
    auto s = open(dial, url);
    auto evs = s.events.until_end();
    auto* e = failure_of(evs);
    ASSERT_TRUE(e) << c.status;
    // message() is the outermost text only; the status and body are read from the payload further
    // in.
    EXPECT_EQ(e->message(), "connecting to " + url);
    EXPECT_EQ(link_error_kind(*e), c.kind);
    auto h = find_http_failure(*e);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, c.status);
    // Invalid UTF-8 in the body becomes U+FFFD.
    EXPECT_EQ(h->body, c.status == 503 ? "busy \xEF\xBF\xBD here" : c.body);
  }
}

// The client offers two names, tolvex and the token, and the answer has to be exactly one of them.
// No answer, a foreign name or the whole offered list sent back fails the dial.
TEST(LinkSession, AnswerMustNameAnOfferedProtocol) {
  auto dial = trusting_test_ca();
  struct Case {
    std::optional<std::string> echoed;
    bool ok;
  } cases[] = {{std::nullopt, false}, {"other", false}, {"tolvex, tok", false}, {"tolvex", true}, {"tok", true}};
  for (auto& c : cases) {
    ulo_test::WsTestServer srv;
    srv.answer({.protocol = c.echoed});
    srv.on_connection([](ulo_test::WsPeer& p) {
      p.send_text(R"({"type":"finished"})");
      p.wait_closed();
    });
    auto s = open(dial, srv.url("/loop"), "tok");
    auto evs = s.events.until_end();
    if (c.ok) {
      EXPECT_EQ(names(evs), std::vector<std::string>{"finished"}) << c.echoed.value_or("(none)");
    } else {
      auto* e = failure_of(evs);
      ASSERT_TRUE(e) << c.echoed.value_or("(none)");
      EXPECT_EQ(link_error_kind(*e), "connect");
      // The server did accept the upgrade, so there is no HTTP status to report, and the kind is
      // connect rather than one of the http kinds.
      EXPECT_FALSE(find_http_failure(*e));
    }
  }
}

TEST(LinkSession, ClosedPortIsConnect) {
  auto dial = trusting_test_ca();
  auto url = "wss://127.0.0.1:" + std::to_string(ulo_test::closed_port()) + "/loop?mode=chat";
  auto s = open(dial, url);
  auto evs = s.events.until_end();
  auto* e = failure_of(evs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "connecting to " + url);
  EXPECT_EQ(link_error_kind(*e), "connect");
}

TEST(LinkSession, SilentServerIsBoundedAndFailsLikeAFailedConnection) {
  // The bound is short to keep the test quick, and it reappears in the error text as 0.3 s. The 20
  // s below only leave room for a slow machine.
  auto dial = trusting_test_ca(DialSettings{.bound = 300ms});
  ulo_test::WsTestServer srv;
  srv.answer({.silent = true});
  auto s = open(dial, srv.url("/loop"));
  auto evs = s.events.until_end(20s);
  auto* e = failure_of(evs);
  ASSERT_TRUE(e);
  EXPECT_EQ(link_error_kind(*e), "connect");
  EXPECT_NE(e->chain().find("no answer within 0.3 s"), std::string::npos) << e->chain();
}

TEST(LinkSession, BadTokenOrAddressFailsBeforeAnyConnection) {
  auto dial = trusting_test_ca();
  ulo_test::WsTestServer srv;
  {
    // The line break makes the header value invalid. The error has no connecting text around it
    // because dialling has not begun, hence the kind other.
    auto s = open(dial, srv.url("/loop"), "abc\ndef");
    auto e_evs = s.events.until_end();
    auto* e = failure_of(e_evs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chain(), "token is not a valid header value");
    EXPECT_EQ(link_error_kind(*e), "other");
  }
  {
    // A web address with the wrong scheme is turned down while the request is built, so port 1 is
    // not tried.
    auto s = open(dial, "https://127.0.0.1:1/loop");
    auto e_evs = s.events.until_end();
    auto* e = failure_of(e_evs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "building request");
    EXPECT_EQ(link_error_kind(*e), "other");
  }
  // Gives a connection made by mistake time to arrive before the accepts are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.tcp_accepts(), 0u);
}

// An empty token is not refused on this side: the server decides, and its 401 comes back as
// unauthorized, like an expired token.
TEST(LinkSession, EmptyTokenStillDials) {
  auto dial = trusting_test_ca();
  ulo_test::WsTestServer srv;
  srv.answer({.status = 401, .body = "sign in"});
  auto s = open(dial, srv.url("/loop"), "");
  auto e_evs = s.events.until_end();
  auto* e = failure_of(e_evs);
  ASSERT_TRUE(e);
  EXPECT_EQ(link_error_kind(*e), "unauthorized");
  ASSERT_EQ(srv.requests().size(), 1u);
  // HTTP drops the trailing white space of a field value: "tolvex, " arrives as "tolvex,".
  EXPECT_EQ(srv.requests()[0].protocol_header, "tolvex,");
}

TEST(LinkSession, EndOnFinishedOnStopsReadingOffGoesOn) {
  auto dial = trusting_test_ca();
  for (bool end_on_finished : {true, false}) {
    ulo_test::WsTestServer srv;
    // The second reply comes after finished on purpose: it is the message that one setting must
    // leave unread and the other must deliver.
    srv.on_connection([](ulo_test::WsPeer& p) {
      p.send_text(R"({"type":"reply","text":"a"})");
      p.send_text(R"({"type":"finished"})");
      p.send_text(R"({"type":"reply","text":"b"})");
      p.close();
    });
    auto s = open(dial, srv.url("/watch"), "tok", end_on_finished);
    auto evs = s.events.until_end();
    if (end_on_finished) EXPECT_EQ(names(evs), (std::vector<std::string>{"reply", "finished"}));
    // A server that closes without an error: the queue just ends, no Failed.
    else EXPECT_EQ(names(evs), (std::vector<std::string>{"reply", "finished", "reply"}));
  }
}

TEST(LinkSession, ReadFailuresAndBadMessagesEndWithTheirKinds) {
  // The cap of 1024 bytes is there for the last case, whose message has 4096; the other messages
  // are well below it.
  auto dial = trusting_test_ca(DialSettings{.max_message = 1024});
  struct Case {
    std::function<void(ulo_test::WsPeer&)> script;
    std::string kind;
    std::string outer;
  } cases[] = {
      {[](ulo_test::WsPeer& p) { p.send_text("{not json"); }, "protocol", "decoding server message"},
      {[](ulo_test::WsPeer& p) { p.send_text(R"({"type":"error","message":"no"})"); }, "server_error", "server: no"},
      {[](ulo_test::WsPeer& p) { p.drop(); }, "dropped", "reading server stream"},
      // Over the size cap: the server's fault, not a crash.
      {[](ulo_test::WsPeer& p) { p.send_text(std::string(4096, 'x')); }, "protocol", "decoding server message"},
  };
  for (auto& c : cases) {
    ulo_test::WsTestServer srv;
    srv.on_connection([&](ulo_test::WsPeer& p) {
      // A good message first, so that the failure hits a running session. It must still be
      // delivered, which makes two events: the transcript and then the failure.
      p.send_text(R"({"type":"transcript","final":"f"})");
      c.script(p);
      p.wait_closed();
    });
    auto s = open(dial, srv.url("/loop"));
    auto evs = s.events.until_end();
    ASSERT_EQ(evs.size(), 2u) << c.kind;
    EXPECT_TRUE(evs[0].is<LinkEvent::Transcript>());
    auto* e = failure_of(evs);
    ASSERT_TRUE(e) << c.kind;
    EXPECT_EQ(e->message(), c.outer) << e->chain();
    EXPECT_EQ(link_error_kind(*e), c.kind);
  }
}

// Every handle dropped while the server still talks: the queued frames go out, the writer ends,
// and the session keeps passing the server's messages on until the stream ends.
TEST(LinkSession, DroppedHandlesLetTheWriterFinishAndReadingGoOn) {
  auto dial = trusting_test_ca();
  std::vector<std::string> got;
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    for (int i = 0; i < 2; ++i)
      if (auto m = p.recv()) got.push_back(m->data);
    // Gives the writer time to end before the server speaks, so the reply tests reading on its
    // own.
    std::this_thread::sleep_for(100ms);
    p.send_text(R"({"type":"reply","text":"still here"})");
    p.close();
  });
  auto s = open(dial, srv.url("/loop"), "tok", false);
  s.link.send(LinkFrame::text("one"));
  s.link.send(LinkFrame::text("two"));
  // Replaces the only handle the test holds, right after queueing two frames. If dropping it
  // discarded the queue, the server would not get both.
  s.link = LinkHandle();
  auto evs = s.events.until_end();
  EXPECT_EQ(names(evs), std::vector<std::string>{"reply"});
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

// A gone events receiver ends the session quietly at its next event: the connection closes.
TEST(LinkSession, GoneEventsReceiverEndsTheSession) {
  auto dial = trusting_test_ca();
  // The server's script runs beside the test, so the two signal each other through atomics. They
  // are declared before the server and outlive it.
  std::atomic<bool> receiver_gone{false}, closed{false};
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    // Received by the test before it closes the queue, so the session is known to be running by
    // then.
    p.send_text(R"({"type":"reply","text":"a"})");
    for (int i = 0; i < 1000 && !receiver_gone; ++i) std::this_thread::sleep_for(5ms);
    // The session learns that its receiver is gone only when it has an event to pass on, and this
    // message supplies one. It waits for the flag so that it cannot arrive too early.
    p.send_text(R"({"type":"reply","text":"b"})");
    closed = p.wait_closed(10s);
  });
  const auto tasks = rt::live_tasks();
  auto s = open(dial, srv.url("/loop"), "tok", false);
  ASSERT_TRUE(s.events.next());
  s.events.rx.close();
  receiver_gone = true;
  // The session's tasks end, which closes the connection and the outgoing queue.
  ASSERT_TRUE(ulo_test::wait_tasks_done(tasks));
  EXPECT_TRUE(s.link.is_closed());
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed);
}

// The dial's bound covers the name lookup too, although the lookup itself cannot be stopped: a
// lookup that hangs fails the dial at the bound like any other failed connection.
TEST(LinkSession, DialBoundHoldsDuringNameLookup) {
  // Lets the test hold a lookup open. host tells the test that the lookup was reached, and open
  // lets it continue; both are guarded by m.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::string host;
  };
  // Shared with the transport's callback, because the lookup can still be running after the dial
  // has failed and must not be left with a dead gate.
  auto gate = std::make_shared<Gate>();
  DialSettings ds{.bound = 200ms};
  auto transport = std::make_shared<TestTransport>();
  transport->before_lookup = [gate](const std::string& host) {
    std::unique_lock l(gate->m);
    gate->host = host;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
  };
  ds.transport = transport;
  auto dial = trusting_test_ca(ds);
  // A host name instead of a numeric address, so there is a name to resolve.
  const std::string url = "wss://localhost:" + std::to_string(ulo_test::closed_port()) + "/loop?mode=chat";
  auto s = open(dial, url);
  // Read while the gate is still shut: the failure has to arrive although the lookup has not
  // returned.
  auto evs = s.events.until_end(10s);
  {
    // On a loaded machine the pool may reach the lookup only after the bound has passed.
    std::unique_lock l(gate->m);
    gate->cv.wait_for(l, 10s, [&] { return !gate->host.empty(); });
    EXPECT_EQ(gate->host, "localhost");
    // Without this the thread doing the lookup would stay blocked in the callback.
    gate->open = true;  // only now does the lookup go on
  }
  gate->cv.notify_all();
  auto* e = failure_of(evs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chain(), "connecting to " + url + ": resolving localhost: no answer within 0.2 s");
  EXPECT_EQ(link_error_kind(*e), "connect");
}

// After the upgrade a peer that goes quiet is noticed: with nothing received a ping goes out, and
// a ping left unanswered ends the link; a write during which the peer takes no data ends it too.
// A peer that answers pings keeps an idle link open.
TEST(LinkSession, SilentOrStalledPeerFailsTheLink) {
  // Each case sets the other limit to 0 ms, so that the expected error can only come from the
  // limit under test.
  struct Case {
    const char* name;
    DialSettings ds;
    bool big_frames;
    const char* error;
  } cases[] = {
      {"ping unanswered", DialSettings{.idle_timeout = 300ms, .write_stall = 0ms}, false,
       "reading server stream: no answer from the server for 0.3 s, not even to a ping"},
      {"write stalled", DialSettings{.idle_timeout = 0ms, .write_stall = 300ms}, true,
       "reading server stream: the server took no data for 0.3 s"},
  };
  for (auto& c : cases) {
    auto dial = trusting_test_ca(c.ds);
    std::atomic<bool> done{false};
    ulo_test::RawWsServer srv;
    srv.on_connection([&](ulo_test::RawWsPeer&) {
      while (!done) std::this_thread::sleep_for(5ms);  // reads nothing, answers nothing
    });
    auto s = open(dial, srv.url("/loop?mode=chat"));
    // 200 frames of 32768 samples at 2 bytes each make about 13 MB, meant to be more than the
    // connection can buffer while the peer reads nothing, so a write gets stuck.
    if (c.big_frames)
      for (int i = 0; i < 200; ++i) s.link.send(LinkFrame::audio(std::vector<std::int16_t>(32768, 7)));
    auto evs = s.events.until_end(10s);
    // Set before the first ASSERT, which would leave the function early: the server's script loops
    // until it sees this flag.
    done = true;
    auto* e = failure_of(evs);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->chain(), c.error) << c.name;
    EXPECT_EQ(link_error_kind(*e), "dropped") << c.name;
  }

  auto dial = trusting_test_ca(DialSettings{.idle_timeout = 200ms});
  ulo_test::RawWsServer srv;
  srv.on_connection([](ulo_test::RawWsPeer& p) {
    // The peer stays quiet apart from its ping answers for 1 s, five times the idle limit, so the
    // link would have failed well before finished if those answers did not count.
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) p.recv(50ms);  // answers the pings
    p.send_text(R"({"type":"finished"})");
    p.wait_closed();
  });
  auto s = open(dial, srv.url("/loop?mode=chat"));
  EXPECT_EQ(names(s.events.until_end(10s)), std::vector<std::string>{"finished"});
}
