// The links against the local Tolvex server of tools/devserver: how a link the program ends
// itself looks at the server, and how long a close may wait for a peer that does not answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/core/loop.hpp"
#include "link/link.hpp"
#include "link_support.hpp"
#include "runtime/channel.hpp"
#include "session/peers.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"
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

// The types of the text messages the server got on a connection, in order.
std::vector<std::string> up_types(const nlohmann::json& conn) {
  std::vector<std::string> out;
  for (const auto& u : conn.value("up", nlohmann::json::array()))
    if (u.contains("text") && u["text"].is_object()) out.push_back(u["text"].value("type", ""));
  return out;
}

}  // namespace

// Every way the program ends a link of its own accord sends a close message: the server records
// a normal closure (1000), not an abnormal one (1006, the socket gone without a close message).
// A link closed after what was sent (the program's end) has that written before its close.
TEST(LinkAtTheServer, EveryLinkTheProgramEndsClosesWithNormalClosure) {
  struct Case {
    const char* name;
    const char* mode;
    nlohmann::json steps;
    bool meeting;
    bool let_go_of_events;       // the caller stops reading its events after the first
    const char* last = nullptr;  // sent, then the link closed after what was sent
  } cases[] = {
      {"plain link ends after finished", "normal", nlohmann::json::parse(R"([{"type":"finished"}])"), false, false},
      {"plain link meets a message that is not JSON", "normal", nlohmann::json::parse(R"([{"raw":"{nope"}])"), false,
       false},
      {"plain link whose caller lets go of its events", "normal",
       nlohmann::json::parse(R"([{"type":"reply","text":"a"},{"wait":"end","timeout":20000}])"), false, true},
      {"meeting link ends after finished", "meeting", nlohmann::json::parse(R"([{"type":"finished"}])"), true, false},
      {"plain link closed after what was sent", "normal", nlohmann::json::parse(R"([{"wait":"over","timeout":20000}])"),
       false, false, R"({"type":"pause"})"},
      {"meeting link closed after its end", "meeting", nlohmann::json::parse(R"([{"wait":"over","timeout":20000}])"),
       true, false, R"({"type":"end"})"},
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
    if (c.last) {
      // Sent at once, so that it may still wait for the dial when the close comes.
      h.send(LinkFrame::text(c.last));
      h.close_after_sent();
    }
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
    if (c.last) {
      const std::string want = nlohmann::json::parse(c.last)["type"];
      EXPECT_EQ(up_types(last_loop()), std::vector<std::string>{want}) << "the server did not get " << c.last;
    }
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
  struct NoMicrophone : ulo_lib::CapturePorts {
    ulo::Result<ulo_lib::CaptureControl> start_capture(ulo_lib::CaptureStart) override {
      return ulo::Error("no input device");
    }
    void reset_peak() override {}
    float peak_level() override { return 0.0f; }
    std::string audio_error_kind(const ulo::Error&) override { return "other"; }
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
  auto loop = rt::spawn(ulo_lib::run_main_loop(std::move(config), std::make_shared<ulo_lib::LinkPorts>(),
                                               std::make_shared<NoMicrophone>()));
  ASSERT_EQ(tx.try_send(ulo_lib::turn::msg(ulo_lib::turn::input::Press{})), rt::TrySend::Ok);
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

// The program's end (its runtime shutting down) while a turn's link is open closes that link as a
// turn's end does: a meeting that listens sends its end first, and the server records a normal
// closure. The link's work ends by itself, with nothing left for the shutdown to destroy.
TEST(LinkAtTheServer, TheProgramsEndClosesTheOpenLink) {
  using ulo_lib::turn::Mode;
  struct Case {
    const char* name;
    Mode mode;
    bool meeting;
  } cases[] = {
      {"a conversation turn", Mode::normal(), false},
      {"a meeting", Mode::meeting(), true},
  };
  setenv("TOLVEX_SERVER", peers().ws().c_str(), 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server holds the turn open: only the program ends it.
    if (!c.meeting)
      peers().control("POST", "/turn",
                      {{"mode", "normal"}, {"steps", nlohmann::json::parse(R"([{"wait":"end","timeout":20000}])")}});
    ulo_lib::AppState state;
    state.mode.set(c.mode);
    state.token_watch.set(access_token());
    auto app = std::make_shared<ulo_test::FakeApp>(&state);
    const std::size_t before = loop_count();
    {
      ulo_test::OwnRuntime own;
      auto [tx, rx] = rt::channel<ulo_lib::turn::Msg>(ulo_lib::kMainQueueRoom);
      state.msg_tx = tx;
      auto config = ulo_lib::loop_config_from_state(app, nullptr, nullptr, nullptr);
      config.server = peers().ws();
      config.version = "1";
      config.rx = std::move(rx);
      auto loop = rt::spawn(ulo_lib::run_main_loop(std::move(config), std::make_shared<ulo_lib::LinkPorts>()));
      ASSERT_EQ(tx.try_send(ulo_lib::turn::msg(ulo_lib::turn::input::Press{})), rt::TrySend::Ok);
      ASSERT_TRUE(ulo_test::eventually(
          [&] {
            auto l = last_loop();
            return loop_count() > before && l["opened"] == true && (!c.meeting || !l["meeting"].is_null());
          },
          10s))
          << "the turn's link did not open";
      EXPECT_TRUE(own.shut_down()) << "work was left for the shutdown to destroy";
      EXPECT_TRUE(loop.is_finished());
      state.msg_tx.reset();
    }
    auto code = close_code_of_last(3s);
    ASSERT_TRUE(code) << "the link did not end";
    EXPECT_EQ(*code, 1000);
    const auto up = up_types(last_loop());
    EXPECT_EQ(std::count(up.begin(), up.end(), "end"), c.meeting ? 1 : 0) << "sent: " << last_loop()["up"].dump();
  }
  unsetenv("TOLVEX_SERVER");
}
