// The links against the local Tolvex server of tools/devserver: how a link the program ends
// itself looks at the server, and how long a close may wait for a peer that does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/core/loop.hpp"
#include "link/link.hpp"
#include "link_support.hpp"
#include "runtime/channel.hpp"
#include "session/peers.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/raw_ws_server.hpp"

using namespace ulo_lib::link;
using namespace link_test;
namespace rt = ulo::rt;

namespace {

// One devserver for the whole file: starting it costs a second or two.
ulo_test::DevPeers& peers() {
  static auto* p = new ulo_test::DevPeers();
  return *p;
}

std::string access_token() {
  static const std::string t = peers().mint_tokens().at("access_token").get<std::string>();
  return t;
}

// The newest /loop connection the server accepted.
nlohmann::json last_loop() {
  auto all = peers().control("GET", "/connections?path=/loop");
  return all.empty() ? nlohmann::json() : all.back();
}

// How the server saw the newest /loop connection end: its close code (1006: no close message),
// none when it has not ended within `timeout`.
std::optional<int> close_code_of_last(std::chrono::milliseconds timeout = 10s) {
  std::optional<int> code;
  ulo_test::eventually(
      [&] {
        auto c = last_loop();
        if (c.is_null() || !c.contains("closed") || c["closed"].is_null()) return false;
        code = c["closed"].value("code", 0);
        return true;
      },
      timeout, [] { std::this_thread::sleep_for(20ms); });
  return code;
}

std::size_t loop_count() { return peers().control("GET", "/connections?path=/loop").size(); }

}  // namespace

// Every way the program ends a link of its own accord sends a close message: the server records
// a normal closure (1000), not an abnormal one (1006, the socket gone without a close message).
TEST(LinkAtTheServer, EveryLinkTheProgramEndsClosesWithNormalClosure) {
  struct Case {
    const char* name;
    const char* mode;
    nlohmann::json steps;
    bool meeting;
    bool let_go_of_events;  // the caller stops reading its events after the first
  } cases[] = {
      {"plain link ends after finished", "normal", nlohmann::json::parse(R"([{"type":"finished"}])"), false, false},
      {"plain link meets a message that is not JSON", "normal", nlohmann::json::parse(R"([{"raw":"{nope"}])"), false,
       false},
      {"plain link whose caller lets go of its events", "normal",
       nlohmann::json::parse(R"([{"type":"reply","text":"a"},{"wait":"end","timeout":20000}])"), false, true},
      {"meeting link ends after finished", "meeting", nlohmann::json::parse(R"([{"type":"finished"}])"), true, false},
  };
  const std::string ws = peers().ws();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers().control("POST", "/turn", {{"mode", c.mode}, {"steps", c.steps}});
    const std::size_t before = loop_count();
    auto [tx, rx] = rt::channel<LinkEvent>(kLinkEventRoom);
    const std::string query = c.meeting ? "mode=meeting" : "mode=chat&endpoint=1";
    auto url = link_url(ws, std::string_view(query), "1", "linux");
    LinkHandle h = c.meeting ? start_meeting_link(url, token_of(access_token()), std::move(tx))
                             : start_link(url, token_of(access_token()), std::move(tx), true);
    EventLog events{std::move(rx)};
    if (c.let_go_of_events) {
      ASSERT_TRUE(events.next());
      events.rx.close();
    } else {
      events.until_end();
    }
    ASSERT_TRUE(ulo_test::eventually([&] { return loop_count() > before; }, 10s));
    auto code = close_code_of_last();
    ASSERT_TRUE(code) << "the connection did not end";
    EXPECT_EQ(*code, 1000);
  }
}

// A peer that never answers the close message holds the socket no longer than the close bound.
TEST(LinkAtTheServer, UnansweredCloseIsBounded) {
  std::atomic<bool> got_close{false};
  std::atomic<int> code{0};
  std::atomic<long> held_ms{-1};
  ulo_test::RawWsServer srv;
  srv.on_connection([&](ulo_test::RawWsPeer& p) {
    p.send_text(R"({"type":"finished"})");
    while (p.recv(10s)) {
    }
    if (auto cc = p.close_code()) {
      got_close = true;
      code = *cc;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (p.wait_socket_end(10s))
      held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  });
  auto [tx, rx] = rt::channel<LinkEvent>(kLinkEventRoom);
  DialSettings ds{.close_bound = 300ms};
  auto h = start_link(srv.url("/loop?mode=chat"), token_of("tok"), std::move(tx), true, ds);
  EventLog events{std::move(rx)};
  events.until_end();
  ASSERT_TRUE(ulo_test::eventually([&] { return held_ms.load() >= 0; }, 10s));
  EXPECT_TRUE(got_close);
  EXPECT_EQ(code.load(), 1000);
  // Not before the bound (the close waited for an answer), and not much after it.
  EXPECT_GE(held_ms.load(), 200);
  EXPECT_LT(held_ms.load(), 3000);
}

// A turn that fails ends its link at once: the microphone cannot start, and the link that the
// turn opened is closed (normal closure) instead of waiting for the server to end it.
TEST(LinkAtTheServer, ATurnThatFailsEndsItsLinkAtOnce) {
  struct NoMicrophone : ulo_lib::LinkPorts {
    ulo::Result<ulo_lib::CaptureControl> start_capture(ulo_lib::CaptureStart) override {
      return ulo::Error("no input device");
    }
  };
  setenv("TOLVEX_SERVER", peers().ws().c_str(), 1);
  ulo_lib::AppState state;
  auto [tx, rx] = rt::channel<ulo_lib::turn::Msg>(ulo_lib::kMainQueueRoom);
  state.msg_tx = tx;
  state.token_watch.set(access_token());
  auto app = std::make_shared<ulo_test::FakeApp>(&state);
  auto config = ulo_lib::loop_config_from_state(app, nullptr, nullptr, nullptr);
  config.server = peers().ws();
  config.version = "1";
  config.rx = std::move(rx);
  const std::size_t before = loop_count();
  auto loop = rt::spawn(ulo_lib::run_main_loop(std::move(config), std::make_shared<NoMicrophone>()));
  ASSERT_EQ(tx.try_send(ulo_lib::turn::msg(ulo_lib::turn::ev::Press{})), rt::TrySend::Ok);
  EXPECT_TRUE(app->wait_event("ulo:line", R"({"text":"microphone: no input device"})"));
  ASSERT_TRUE(ulo_test::eventually([&] { return loop_count() > before; }, 10s));
  // The server's built-in turn waits for speech that never comes: only the program ends it.
  auto code = close_code_of_last(3s);
  EXPECT_TRUE(code) << "the failed turn's link is still open";
  if (code) {
    EXPECT_EQ(*code, 1000);
  }

  tx.reset();
  state.msg_tx.reset();
  EXPECT_TRUE(ulo_test::eventually([&] { return loop.is_finished(); }, 10s));
  unsetenv("TOLVEX_SERVER");
}
