#pragma once
// Helpers shared by the link tests: dial settings that trust the test CA, and a reader of a link's
// events queue from the test thread.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async.hpp"

#include "link/link.hpp"
#include "support/test_ca.hpp"
#include "support/ws_test_server.hpp"

namespace link_test {

using namespace std::chrono_literals;

// Dial settings that trust the test CA; the rest of the settings as given.
inline ulo_lib::link::DialSettings trusting_test_ca(ulo_lib::link::DialSettings s = {}) {
  s.extra_ca_pem = ulo_test::TestCa::shared().ca_pem;
  return s;
}

// The system's transport with a test's say: a lookup that waits for the test first, a connection
// that breaks as a given message is written.
struct TestTransport : ulo_lib::link::WsTransport {
  std::function<void(const std::string& host)> before_lookup;
  std::function<bool(const ulo_lib::link::WsMessage&)> breaks_at;

  ulo::Result<std::vector<ulo_lib::link::WsAddress>> lookup(const std::string& host,
                                                            const std::string& port) const override {
    if (before_lookup) before_lookup(host);
    return WsTransport::lookup(host, port);
  }
  bool carries(const ulo_lib::link::WsMessage& m) const override { return !(breaks_at && breaks_at(m)); }
};

// Tests that pause the clock wait until the task under test has gone to sleep. Tasks left over
// from earlier tests in the same process may sleep too: take their settled count first, then
// wait for one more.
inline std::size_t settled_sleeps() {
  std::size_t last = ulo::rt::pending_sleeps();
  for (int still = 0, i = 0; still < 15 && i < 300; ++i) {
    std::this_thread::sleep_for(20ms);
    auto n = ulo::rt::pending_sleeps();
    still = n == last ? still + 1 : 0;
    last = n;
  }
  return last;
}
using ulo_test::wait_sleeping;

inline ulo_lib::link::TokenRequest token_of(std::string t) {
  return [t]() -> ulo::rt::Task<std::string> { co_return t; };
}

// The events of one link as the test thread reads them.
struct EventLog {
  ulo::rt::Receiver<ulo_lib::link::LinkEvent> rx;
  bool ended = false;

  // The next event; none when the queue ended or `d` passed (then `ended` stays false).
  std::optional<ulo_lib::link::LinkEvent> next(std::chrono::milliseconds d = 10s) {
    bool timed_out = false;
    auto e = rx.recv_blocking_for(d, &timed_out);
    if (!e && !timed_out) ended = true;
    return e;
  }
  // Every event up to the end of the queue (fails the test when it does not end within `d`).
  std::vector<ulo_lib::link::LinkEvent> until_end(std::chrono::milliseconds d = 20s) {
    std::vector<ulo_lib::link::LinkEvent> out;
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      if (auto e =
              next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        out.push_back(std::move(*e));
    }
    EXPECT_TRUE(ended) << "the events queue did not end";
    return out;
  }
};

inline std::vector<std::string> names(const std::vector<ulo_lib::link::LinkEvent>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.emplace_back(e.name());
  return out;
}

inline const ulo::Error* failure_of(const std::vector<ulo_lib::link::LinkEvent>& evs) {
  if (evs.empty()) return nullptr;
  auto* f = evs.back().get<ulo_lib::link::LinkEvent::Failed>();
  return f ? &f->error : nullptr;
}

// One link as a test holds it: the handle and its events.
struct OpenLink {
  ulo_lib::link::LinkHandle link;
  EventLog events;
};

inline OpenLink open_link(const ulo_lib::link::DialSettings& dial, const std::string& url, std::string token = "tok",
                          bool end_on_finished = true) {
  auto [tx, rx] = ulo::rt::channel<ulo_lib::link::LinkEvent>(ulo_lib::link::kLinkEventRoom);
  auto h = ulo_lib::link::start_link(url, token_of(std::move(token)), std::move(tx), end_on_finished, dial);
  return OpenLink{std::move(h), EventLog{std::move(rx)}};
}

}  // namespace link_test
