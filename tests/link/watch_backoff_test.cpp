// The watch socket's redial delays on the paused clock. A binary of its own: no watch sockets
// of other tests are left running beside these.
#include "watch_support.hpp"

using namespace watch_test;

// Walks the redials: each "closed" line names the next delay in `waits`, and the paused clock
// is moved on by that delay once the socket sleeps.
template <std::size_t N>
void expect_redials(const ulo::log::Capture& cap, const int (&waits)[N], std::size_t base) {
  for (std::size_t k = 0; k < N; ++k) {
    std::vector<std::string> closes;
    for (int i = 0; i < 2000; ++i) {
      closes.clear();
      for (auto& l : cap.lines())
        if (l.message.starts_with("watch socket closed")) closes.push_back(l.message);
      if (closes.size() > k) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(closes.size(), k);
    EXPECT_EQ(closes[k], fmt::format("watch socket closed; dialling again in {}s", waits[k]));
    ASSERT_TRUE(wait_sleeping(base));
    rt::advance(std::chrono::seconds(waits[k]));
  }
}

// A server that keeps refusing: 1, 2, 4, 8, 16, 30, 30 s; one warn line per failed link and one
// "stream failed" for the whole run of failures.
TEST(WatchSocket, RefusingServerBacksOffAndReportsOnce) {
  Watcher w;
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  ulo::log::Capture cap;
  auto url = "wss://127.0.0.1:" + std::to_string(ulo_test::closed_port());
  w.start(url);
  const int waits[] = {1, 2, 4, 8, 16, 30, 30};
  expect_redials(cap, waits, base);
  std::size_t warns = 0;
  for (auto& l : cap.lines())
    if (l.message.starts_with("watch socket: connecting to " + url + "/watch")) ++warns;
  EXPECT_GE(warns, std::size(waits));
  auto c = w.app->captured();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "stream failed");
  EXPECT_EQ(c[0].payload, R"({"mode":"watch","reason":"connect"})");
}

// Any event resets the delay and lets the next failure be reported again.
TEST(WatchSocket, AnyEventResetsDelayAndReport) {
  Watcher w;
  PausedClock clock;
  const std::size_t base = settled_sleeps();
  ulo::log::Capture cap;
  ulo_test::WsTestServer srv;
  srv.answers({{.status = 503}, {.status = 503}, {}, {.status = 503}});
  srv.on_connection([](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"needs","text":"ignored here"})");
    std::this_thread::sleep_for(50ms);
    p.drop();
  });
  w.start(srv.url());
  const int waits[] = {1, 2, 1, 2};
  expect_redials(cap, waits, base);
  auto c = w.app->captured();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].payload, R"({"mode":"watch","reason":"http_503"})");
  EXPECT_EQ(c[1].payload, R"({"mode":"watch","reason":"dropped"})");
  EXPECT_TRUE(w.loop->msgs().empty());
}
