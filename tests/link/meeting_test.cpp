// The meeting link: redials after drops, resends what the server needs, back-off and final errors.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "link/link.hpp"
#include "link_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "support/raw_ws_server.hpp"

using namespace ulo_lib::link;
using namespace link_test;
namespace rt = ulo::rt;

namespace {

constexpr const char* kHeader = R"({"type":"audio","rate":48000})";

using ulo_test::PausedClock;

struct Meeting {
  LinkHandle link;
  EventLog events;
};

Meeting open_meeting(const DialSettings& dial, const std::string& url) {
  auto [tx, rx] = rt::channel<LinkEvent>(kLinkEventRoom);
  auto h = start_meeting_link(url, token_of("tok"), std::move(tx), dial);
  return Meeting{std::move(h), EventLog{std::move(rx)}};
}

}  // namespace

TEST(MeetingLink, DelaysAndFinalErrors) {
  std::vector<long> sleeps;
  auto d = 1000ms;
  for (int i = 0; i < 6; ++i) {
    sleeps.push_back(d.count());
    d = next_meeting_delay(d, 1000ms);
  }
  EXPECT_EQ(sleeps, (std::vector<long>{1000, 2000, 4000, 5000, 5000, 5000}));

  auto refused = [](int status) {
    return ulo::Error("refused", HttpFailure{static_cast<std::uint16_t>(status), ""}).context("connecting to x");
  };
  EXPECT_TRUE(link_error_is_final(refused(401)));
  EXPECT_TRUE(link_error_is_final(refused(403)));
  EXPECT_TRUE(link_error_is_final(refused(499)));
  EXPECT_FALSE(link_error_is_final(refused(500)));
  EXPECT_FALSE(link_error_is_final(refused(503)));
  EXPECT_TRUE(link_error_is_final(ulo::Error("server: no")));
  EXPECT_TRUE(link_error_is_final(ulo::Error("x").context("decoding server message")));
  EXPECT_FALSE(link_error_is_final(ulo::Error("eof").context("reading server stream")));
  EXPECT_FALSE(link_error_is_final(ulo::Error("refused").context("connecting to x")));
}

// The main road of an outage: drop after "meeting" m, warning, Reconnecting, redial with the
// meeting's id, the audio header and the frame that failed resent first, then the frames queued
// while down, in order, then Reconnected at the next "meeting".
TEST(MeetingLink, DropAfterMeetingRedialsAndResendsInOrder) {
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  std::atomic<bool> break_pause{false};
  DialSettings ds;
  auto transport = std::make_shared<TestTransport>();
  transport->breaks_at = [&](const ulo_lib::link::WsMessage& m) {
    return break_pause.load() && m.data == R"({"type":"pause"})";
  };
  ds.transport = transport;
  auto dial = trusting_test_ca(ds);
  ulo::log::Capture cap;
  std::atomic<int> conn{0};
  std::vector<std::string> first, second;
  std::mutex m;
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    int n = ++conn;
    if (n == 1) {
      p.send_text(R"({"type":"meeting","id":"m-7"})");
      p.send_binary("ignored speech");
      p.send_text(R"({"type":"transcript","final":"hello"})");
      while (auto f = p.recv(5s)) {
        std::lock_guard l(m);
        first.push_back(f->data);
        if (first.size() == 2) break;
      }
      p.wait_closed();
    } else {
      while (auto f = p.recv(5s)) {
        std::lock_guard l(m);
        second.push_back(f->data);
        if (second.size() == 4) break;
      }
      p.send_text(R"({"type":"meeting","id":"m-7"})");
      p.send_text(R"({"type":"finished"})");
      p.wait_closed();
    }
  });
  auto url = srv.url("/loop?mode=meeting&ver=1&os=linux");
  auto mt = open_meeting(dial, url);
  auto e1 = mt.events.next();
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->is<LinkEvent::Transcript>());  // the meeting message and the audio are not passed on
  mt.link.send(LinkFrame::text(kHeader));
  mt.link.send(LinkFrame::audio({5}));
  ASSERT_TRUE(srv.wait_requests(1));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(m);
      if (first.size() == 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // This write breaks the connection: the frame is kept and sent first after the redial.
  break_pause = true;
  mt.link.send(LinkFrame::text(R"({"type":"pause"})"));
  auto e2 = mt.events.next();
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->is<LinkEvent::Reconnecting>()) << e2->name();
  EXPECT_TRUE(cap.contains("the meeting's connection went, dialling again: the meeting's connection dropped"));
  break_pause = false;
  // Frames sent while the link is down wait in the queue.
  mt.link.send(LinkFrame::audio({6}));
  mt.link.send(LinkFrame::text(R"({"type":"over"})"));
  ASSERT_TRUE(wait_sleeping(base));
  rt::advance(999ms);
  // Not due: the link still sleeps before its redial.
  EXPECT_GT(rt::pending_sleeps(), base);
  EXPECT_EQ(srv.requests().size(), 1u);
  rt::advance(1ms);
  ASSERT_TRUE(srv.wait_requests(2));
  EXPECT_EQ(srv.requests()[1].target, "/loop?mode=meeting&ver=1&os=linux&meeting=m-7");
  EXPECT_EQ(srv.requests()[1].protocol_header, "tolvex, tok");

  auto e3 = mt.events.next();
  ASSERT_TRUE(e3);
  EXPECT_TRUE(e3->is<LinkEvent::Reconnected>()) << e3->name();
  auto e4 = mt.events.next();
  ASSERT_TRUE(e4);
  EXPECT_TRUE(e4->is<LinkEvent::Finished>());
  EXPECT_FALSE(mt.events.next());
  EXPECT_TRUE(mt.events.ended);  // ends quietly after finished

  std::lock_guard l(m);
  EXPECT_EQ(first, (std::vector<std::string>{kHeader, std::string("\x05\x00", 2)}));
  EXPECT_EQ(second, (std::vector<std::string>{kHeader, R"({"type":"pause"})", std::string("\x06\x00", 2),
                                              R"({"type":"over"})"}));
}

// One outage: 1, 2, 4, 5, 5 s between dials; a 503 is dialled again; a connection that opens
// and drops before "meeting" continues the outage; a 401 then ends it.
TEST(MeetingLink, BackOffAcrossOneOutageThen4xxEnds) {
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  auto dial = trusting_test_ca();
  ulo::log::Capture cap;
  std::atomic<int> conn{0};
  ulo_test::WsTestServer srv;
  srv.answers(
      {ulo_test::WsAnswer{}, {.status = 503}, {}, {.status = 503}, {.status = 503}, {.status = 401, .body = "gone"}});
  srv.on_connection([&](ulo_test::WsPeer& p) {
    if (++conn == 1) p.send_text(R"({"type":"meeting","id":"m"})");
    std::this_thread::sleep_for(50ms);
    p.drop();  // the second accepted connection drops before any "meeting"
  });
  const auto tasks = rt::live_tasks();
  auto mt = open_meeting(dial, srv.url("/loop?mode=meeting"));
  auto e = mt.events.next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is<LinkEvent::Reconnecting>());
  const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  std::size_t dials = 1;
  for (auto w : waits) {
    ASSERT_TRUE(wait_sleeping(base)) << w.count();
    rt::advance(w - 1ms);
    // Not due: the link still sleeps before its redial.
    EXPECT_GT(rt::pending_sleeps(), base) << w.count();
    EXPECT_EQ(srv.tcp_accepts(), dials) << "dialled early before the " << w.count() << " ms wait";
    rt::advance(1ms);
    ASSERT_TRUE(srv.wait_tcp_accepts(++dials));
  }
  auto evs = mt.events.until_end();
  ASSERT_EQ(names(evs), std::vector<std::string>{"failed"});  // no second Reconnecting
  auto* err = failure_of(evs);
  EXPECT_EQ(link_error_kind(*err), "unauthorized");
  EXPECT_EQ(find_http_failure(*err)->body, "gone");
  std::size_t warns = 0;
  for (auto& l : cap.lines())
    if (l.message.starts_with("the meeting's connection went")) ++warns;
  EXPECT_EQ(warns, 1u);
  // The link's tasks have ended: no dial can follow.
  ASSERT_TRUE(ulo_test::wait_tasks_done(tasks));
  EXPECT_EQ(srv.tcp_accepts(), 6u);
}

TEST(MeetingLink, OutageOver900sGivesUp) {
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  auto dial = trusting_test_ca();
  std::atomic<int> conn{0};
  ulo_test::WsTestServer srv;
  srv.answers({{}, {.status = 503}});
  srv.on_connection([&](ulo_test::WsPeer& p) {
    ++conn;
    p.send_text(R"({"type":"meeting","id":"m"})");
    p.drop();
  });
  auto mt = open_meeting(dial, srv.url("/loop?mode=meeting"));
  auto e = mt.events.next();
  ASSERT_TRUE(e && e->is<LinkEvent::Reconnecting>());
  ASSERT_TRUE(wait_sleeping(base));
  rt::advance(1s);
  ASSERT_TRUE(srv.wait_tcp_accepts(2));
  ASSERT_TRUE(wait_sleeping(base));
  rt::advance(900s);  // the next failed attempt is more than 900 s after the drop
  auto evs = mt.events.until_end();
  auto* err = failure_of(evs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->chain(), std::string(kMeetingGaveUp));
  EXPECT_EQ(link_error_kind(*err), "other");
}

TEST(MeetingLink, EndsWithoutRedial) {
  auto dial = trusting_test_ca();
  struct Case {
    const char* name;
    std::function<void(ulo_test::WsPeer&)> script;
    bool send_end;
    std::string error;  // "" = quiet end
  } cases[] = {
      // The server never announced the meeting: no redial.
      {"no meeting id", [](ulo_test::WsPeer& p) { p.close(); }, false, std::string(kMeetingDropped)},
      // The user had ended the meeting.
      {"after end",
       [](ulo_test::WsPeer& p) {
         p.send_text(R"({"type":"meeting","id":"m"})");
         p.recv();
         p.drop();
       },
       true, std::string(kMeetingEndedDrop)},
      {"server error",
       [](ulo_test::WsPeer& p) {
         p.send_text(R"({"type":"meeting","id":"m"})");
         p.send_text(R"({"type":"error","message":"full"})");
         p.wait_closed();
       },
       false, "server: full"},
      {"finished",
       [](ulo_test::WsPeer& p) {
         p.send_text(R"({"type":"meeting","id":"m"})");
         p.send_text(R"({"type":"finished"})");
         p.send_text(R"({"type":"reply","text":"never read"})");
         p.wait_closed();
       },
       false, ""},
  };
  for (auto& c : cases) {
    ulo_test::WsTestServer srv;
    srv.on_connection(c.script);
    const auto tasks = rt::live_tasks();
    auto mt = open_meeting(dial, srv.url("/loop?mode=meeting"));
    if (c.send_end) mt.link.send(LinkFrame::text(R"({"type":"end"})"));
    auto evs = mt.events.until_end();
    if (c.error.empty()) {
      EXPECT_EQ(names(evs), std::vector<std::string>{"finished"}) << c.name;
    } else {
      auto* err = failure_of(evs);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->chain(), c.error) << c.name;
    }
    // The link's tasks have ended: no dial can follow.
    ASSERT_TRUE(ulo_test::wait_tasks_done(tasks)) << c.name;
    EXPECT_EQ(srv.tcp_accepts(), 1u) << c.name;
  }
  // The first dial fails: Failed with the dial's error.
  auto mt = open_meeting(dial, "wss://127.0.0.1:" + std::to_string(ulo_test::closed_port()) + "/loop?mode=meeting");
  auto err_evs = mt.events.until_end();
  auto* err = failure_of(err_evs);
  ASSERT_TRUE(err);
  EXPECT_EQ(link_error_kind(*err), "connect");
}

// The main loop lets go of the link (every handle dropped) and the connection then drops: the
// link ends quietly instead of dialling again.
TEST(MeetingLink, LetGoLinkEndsQuietlyOnDrop) {
  auto dial = trusting_test_ca();
  std::atomic<bool> let_go{false};
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"meeting","id":"m"})");
    for (int i = 0; i < 1000 && !let_go; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    p.drop();
  });
  auto mt = open_meeting(dial, srv.url("/loop?mode=meeting"));
  srv.wait_requests(1);
  mt.link = LinkHandle();
  let_go = true;
  auto evs = mt.events.until_end();
  EXPECT_TRUE(evs.empty()) << names(evs).size();
  EXPECT_EQ(srv.tcp_accepts(), 1u);
}

namespace {

// Audio frames that carry their own number in the first two samples.
LinkFrame numbered(int i) {
  std::vector<std::int16_t> samples(320, 1);
  samples[0] = static_cast<std::int16_t>(i >> 15);
  samples[1] = static_cast<std::int16_t>(i & 0x7FFF);
  return LinkFrame::audio(std::move(samples));
}
int number_of(const std::string& data) {
  auto s = [&](int k) {
    return static_cast<int>(static_cast<std::uint8_t>(data[2 * k]) | (static_cast<std::uint8_t>(data[2 * k + 1]) << 8));
  };
  return (s(0) << 15) | s(1);
}

// Moves the paused clock on whenever something sleeps (the redial waits).
struct AutoAdvance {
  std::atomic<bool> stop{false};
  std::thread th;
  explicit AutoAdvance(std::size_t base) {
    th = std::thread([this, base] {
      while (!stop) {
        if (rt::pending_sleeps() > base) rt::advance(5s);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~AutoAdvance() {
    stop = true;
    th.join();
  }
};

}  // namespace

// Drops at random moments while frames stream out: the peer stops taking data, so the client's
// kernel holds frames the server never got, then resets the connection. After every redial the
// frames the server's side had not acknowledged go out again, in order, and none it had: the
// server gets every frame exactly once.
TEST(MeetingLink, EveryFrameArrivesExactlyOnceAcrossDrops) {
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  auto dial = trusting_test_ca();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  constexpr int kFrames = 3000;
  constexpr int kDrops = 5;
  std::vector<int> drop_after;
  for (int i = 0; i < kDrops; ++i) drop_after.push_back(std::uniform_int_distribution<int>(1, 300)(rng));

  std::mutex m;
  std::vector<int> got;
  std::vector<std::size_t> headers;  // frames received before the header on each connection
  std::atomic<int> conns{0};
  ulo_test::RawWsServer srv;
  srv.on_connection([&](ulo_test::RawWsPeer& p) {
    const int k = conns++;
    p.send_text(R"({"type":"meeting","id":"m"})");
    auto keep = [&](const ulo_test::WsFrame& f) {
      std::lock_guard l(m);
      if (f.data == kHeader) headers.push_back(got.size());
      else got.push_back(number_of(f.data));
      return got.size() == kFrames;
    };
    for (int n = 0;; ++n) {
      if (k < kDrops && n == drop_after[k]) {
        for (auto& f : p.reset_after_stall()) keep(f);
        return;
      }
      auto f = p.recv();
      if (!f) return;
      if (keep(*f)) {
        p.send_text(R"({"type":"finished"})");
        p.wait_closed();
        return;
      }
    }
  });
  AutoAdvance adv(base);
  auto mt = open_meeting(dial, srv.url("/loop?mode=meeting"));
  mt.link.send(LinkFrame::text(kHeader));
  for (int i = 0; i < kFrames; ++i) mt.link.send(numbered(i));
  auto evs = mt.events.until_end(60s);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().name(), "finished");
  EXPECT_EQ(conns.load(), kDrops + 1);

  std::lock_guard l(m);
  std::vector<int> want(kFrames);
  for (int i = 0; i < kFrames; ++i) want[i] = i;
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(headers.size(), std::size_t(kDrops + 1));  // the header opens every connection
}

// A meeting whose peer goes quiet or stops taking data dials again instead of waiting forever.
TEST(MeetingLink, SilentOrStalledPeerRedials) {
  struct Case {
    const char* name;
    DialSettings ds;
    bool big_frames;
  } cases[] = {
      {"ping unanswered", DialSettings{.idle_timeout = 300ms, .write_stall = 0ms}, false},
      {"write stalled", DialSettings{.idle_timeout = 0ms, .write_stall = 300ms}, true},
  };
  for (auto& c : cases) {
    PausedClock clock;
    auto dial = trusting_test_ca(c.ds);
    std::atomic<bool> done{false};
    ulo_test::RawWsServer srv;
    srv.on_connection([&](ulo_test::RawWsPeer& p) {
      p.send_text(R"({"type":"meeting","id":"m"})");
      while (!done) std::this_thread::sleep_for(5ms);
    });
    ulo::log::Capture cap;
    auto mt = open_meeting(dial, srv.url("/loop?mode=meeting"));
    if (c.big_frames)
      for (int i = 0; i < 200; ++i) mt.link.send(LinkFrame::audio(std::vector<std::int16_t>(32768, 7)));
    auto e = mt.events.next(10s);
    done = true;
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e->is<LinkEvent::Reconnecting>()) << c.name << ": " << e->name();
    EXPECT_TRUE(cap.contains("the meeting's connection went, dialling again")) << c.name;
  }
}
