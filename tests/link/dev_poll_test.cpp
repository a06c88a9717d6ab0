// The developer-mode poll against the loopback HTTP server.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <thread>

#include "lib/watch/watch.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"
#include "support/test_server.hpp"
#include "link_support.hpp"

using namespace ulo_lib;
using namespace std::chrono_literals;
using link_test::settled_sleeps;
using link_test::wait_sleeping;
namespace rt = ulo::rt;
using ulo_test::Reply;

namespace {

using ulo_test::PausedClock;

// The poll on a runtime of its own, shut down first when the fixture goes. Make it before a
// PausedClock.
struct Poll {
  // Declared first, so the runtime is built before the members the poll works with and destroyed
  // after them.
  ulo_test::OwnRuntime own;
  std::shared_ptr<ulo_test::FakeApp> app = std::make_shared<ulo_test::FakeApp>();
  TokenWatch token{std::nullopt};
  Flag dev = make_flag(false);
  rt::JoinHandle<void> handle;
  void start(ulo_test::TestServer& srv) {
    // Keeps its own copy of the base URL, so the poll's ports hold no reference to the server
    // object.
    struct AtServer : DevPollPorts {
      std::string base;
      explicit AtServer(std::string b) : base(std::move(b)) {}
      std::string base_url() override { return base; }
    };
    auto ports = std::make_shared<AtServer>(srv.base_url());
    // The closure owns copies and nothing in it points back at this Poll. Copies of the token must
    // share one value, since the tests set p.token after the start and expect the running poll to
    // notice.
    handle = rt::spawn([app = app, token = token, dev = dev, ports]() { return poll_dev_mode(app, token, dev, ports); });
  }
  // Shuts the runtime down: true when the poll and everything it started have ended.
  bool stop() {
    // The shutdown runs even when start() was not called; an invalid handle then counts as ended.
    // The last test calls stop() itself and the destructor calls it again, so a second shut_down()
    // must report success too.
    bool all_ended = own.shut_down();
    return all_ended && (!handle.valid() || handle.is_finished());
  }
  ~Poll() { EXPECT_TRUE(stop()) << "the poll outlived the test"; }
};

}  // namespace

TEST(DevPoll, AsksOncePerSignInAndFollowsSignOut) {
  ulo::log::Capture cap;
  ulo_test::TestServer srv;
  srv.route("GET", "/dev", Reply::json(200, R"({"dev":true})"));
  // Made after the server, so it is destroyed first and the poll has ended before the server goes.
  Poll p;
  p.start(srv);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.request_count(), 0u);  // signed out: nothing asked

  p.token.set("t1");
  // The event is the signal to look: the flag and the log line are checked right after it, so the
  // poll has to set and log the mode before it tells the page.
  ASSERT_TRUE(p.app->wait_event("ulo:dev", R"({"dev":true})"));
  EXPECT_TRUE(p.dev->load());
  EXPECT_TRUE(cap.contains("dev mode: true"));
  ASSERT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer t1");

  p.token.set("t2");  // a refreshed token: the answer holds
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(p.app->events_named("ulo:dev").size(), 1u);

  p.token.set(std::nullopt);
  // Signing out is told without a request: the next one the server sees, at index 1, already
  // carries t3.
  ASSERT_TRUE(p.app->wait_event("ulo:dev", R"({"dev":false})"));
  EXPECT_FALSE(p.dev->load());
  EXPECT_TRUE(cap.contains("dev mode: false"));

  p.token.set("t3");
  ASSERT_TRUE(srv.wait_for_requests(2));
  // The request arrives before its answer is handled, so this allows about 2 s more (400 times 5
  // ms). Events are counted because the third has the same payload as the first.
  for (int i = 0; i < 400 && p.app->events_named("ulo:dev").size() < 3; ++i) std::this_thread::sleep_for(5ms);
  auto evs = p.app->events_named("ulo:dev");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].payload, R"({"dev":true})");
  EXPECT_EQ(srv.requests()[1].header("authorization"), "Bearer t3");
}

// Every 30 s only while asking fails; nothing is told to the page meanwhile.
TEST(DevPoll, RetriesEvery30sOnlyWhileAskingFails) {
  Poll p;
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  ulo::log::Capture cap;
  ulo_test::TestServer srv;
  // One answer for each way of failing: an error status, a success status without a body, and JSON
  // without the expected field. The fourth is valid, and false counts as an answer like true does.
  srv.route_seq(
      "GET", "/dev",
      {Reply::empty(500), Reply::empty(204), Reply::json(200, R"({"x":1})"), Reply::json(200, R"({"dev":false})")});
  p.token.set("t");
  p.start(srv);
  const char* warns[] = {"asking /dev: /dev answered 500 Internal Server Error",
                         "asking /dev: /dev answered 204 No Content", "asking /dev: "};
  for (std::size_t k = 0; k < std::size(warns); ++k) {
    ASSERT_TRUE(srv.wait_for_requests(k + 1));
    ASSERT_TRUE(cap.wait_for(warns[k]));
    // The poll must be asleep before the clock moves; otherwise its 30 s would start after the 29
    // s step and the last second would not wake it.
    ASSERT_TRUE(wait_sleeping(base));
    rt::advance(29s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(srv.request_count(), k + 1);
    EXPECT_TRUE(p.app->events_named("ulo:dev").empty());
    // Completes the 30 s: with k = 0 the count is still 1 at 29 s, and this second brings request
    // 2.
    rt::advance(1s);
  }
  ASSERT_TRUE(p.app->wait_event("ulo:dev", R"({"dev":false})")) << [&] {
    std::string s;
    for (auto& e : p.app->events()) s += e.name + " " + e.payload + "\n";
    return s + std::to_string(srv.request_count());
  }();
  EXPECT_EQ(srv.request_count(), 4u);
  rt::advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.request_count(), 4u);  // an answer holds: not asked again
}

// The page was not told of any mode before the sign-out, so there is nothing to take back and no
// event is expected, even after the full 30 s.
TEST(DevPoll, SignOutDuringTheRetryWaitStopsAsking) {
  Poll p;
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  ulo::log::Capture cap;
  ulo_test::TestServer srv;
  srv.route("GET", "/dev", Reply::empty(503));
  p.token.set("t");
  p.start(srv);
  ASSERT_TRUE(cap.wait_for("asking /dev: /dev answered 503 Service Unavailable"));
  ASSERT_TRUE(wait_sleeping(base));
  p.token.set(std::nullopt);
  rt::advance(30s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_TRUE(p.app->events_named("ulo:dev").empty());
}

// The runtime's end ends the poll at every wait: holding an answer, signed out, before a retry,
// and with a request under way (which is left to the blocking pool: its answer is not taken).
TEST(DevPoll, TheRuntimesEndEndsItWhereverItWaits) {
  enum class At { Answer, SignedOut, Retry, Request };
  for (At at : {At::Answer, At::SignedOut, At::Retry, At::Request}) {
    SCOPED_TRACE(static_cast<int>(at));
    ulo::log::Capture cap;
    ulo_test::TestServer srv;
    srv.route("GET", "/dev",
              at == At::Retry     ? Reply::empty(503)
              : at == At::Request ? Reply::stalled(1500ms, Reply::json(200, R"({"dev":true})"))
                                  : Reply::json(200, R"({"dev":true})"));
    Poll p;
    p.token.set("t");
    p.start(srv);
    switch (at) {
    case At::Answer:
      ASSERT_TRUE(p.app->wait_event("ulo:dev", R"({"dev":true})"));
      break;
    case At::SignedOut:
      ASSERT_TRUE(p.app->wait_event("ulo:dev", R"({"dev":true})"));
      p.token.set(std::nullopt);
      ASSERT_TRUE(p.app->wait_event("ulo:dev", R"({"dev":false})"));
      break;
    case At::Retry:
      ASSERT_TRUE(cap.wait_for("asking /dev: /dev answered 503 Service Unavailable"));
      ASSERT_TRUE(wait_sleeping(0));
      break;
    case At::Request:
      ASSERT_TRUE(srv.wait_for_requests(1));
      break;
    }
    // Events told so far: 1 for Answer, 2 for SignedOut, 0 for Retry and Request. The number must
    // not grow during the shutdown, which for Request shows that the stalled answer is not passed
    // on.
    auto told = p.app->events_named("ulo:dev").size();
    EXPECT_TRUE(p.stop());
    EXPECT_EQ(p.app->events_named("ulo:dev").size(), told);
    EXPECT_EQ(srv.request_count(), 1u);
  }
}
