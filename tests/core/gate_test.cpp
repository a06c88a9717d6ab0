// The action gate against a scripted loopback HTTP server: the exact requests and every outcome
// of the ask, the answer, the edit, the box fetch and the recheck.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lib/core/gate.hpp"
#include "lib/base/state.hpp"
#include "lib/base/gate_keys.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ulo_lib;
namespace rt = ulo::rt;
namespace turn = ulo_lib::turn;
using ulo_test::Reply;

constexpr const char* kAction =
    R"({"id":"a1","tool":"mail","target":"ana@example.org","lang":"en","text":"Hi","subject":"","editable":true,"markdown":false,"sends":[],"line":"Mail to Ana"})";
constexpr const char* kActionPayload =
    R"({"action":{"id":"a1","tool":"mail","target":"ana@example.org","lang":"en","text":"Hi","subject":"","editable":true,"markdown":false,"sends":[],"line":"Mail to Ana"}})";

// The paused clock for one test, with leftover timers (the 8 s line timers) run out on entry and exit.
struct PausedClock : ulo_test::PausedClock {
  PausedClock() : ulo_test::PausedClock(true) {}
};
using ulo_test::wait_sleeping;

class GateTest : public ::testing::Test {
protected:
  void SetUp() override {
    point_at(srv.port());
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    tx = t;
    rx = std::move(r);
    state.msg_tx = tx;
    state.token_watch.set(std::string("tok"));
    app = std::make_shared<ulo_test::FakeApp>(&state);
    gate::set_pending(*app, std::nullopt);
    app->clear();
  }
  void TearDown() override { unsetenv("TOLVEX_SERVER"); }

  static void point_at(std::uint16_t port) {
    setenv("TOLVEX_SERVER", ("ws://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  // A port with nothing listening on it.
  static std::uint16_t dead_port() {
    ulo_test::TestServer gone;
    return gone.port();
  }

  // The messages queued so far.
  std::vector<turn::Msg> drain() {
    std::vector<turn::Msg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  static turn::Msg pending(std::optional<std::string> line) { return turn::msg(turn::input::Pending{std::move(line)}); }

  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& e : app->events_named(name)) out.push_back(e.payload);
    return out;
  }

  void expect_request(const ulo_test::Recorded& r, std::string_view method, std::optional<std::string> body) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, "/pending");
    EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer tok"));
    if (body) {
      EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
      EXPECT_EQ(r.body, *body);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }

  void run(rt::Task<void> t) { rt::block_on(std::move(t)); }
  // The gate holds the action (as after a fetch); the page's event of that is forgotten.
  void hold() {
    gate::set_pending(*app, *read_pending_action(kAction));
    app->clear();
  }

  ulo_test::TestServer srv;
  AppState state;
  std::shared_ptr<ulo_test::FakeApp> app;
  MsgSender tx;
  MsgReceiver rx;
  ulo::log::Capture logs;
};

// ---------------------------------------------------------------------------------------------
// Asking

TEST_F(GateTest, FetchStoresAndAnnouncesAWaitingAction) {
  srv.route("GET", "/pending", Reply::json(200, kAction));
  run(gate::fetch_pending(app, state.token_watch, tx, false));
  ASSERT_EQ(srv.request_count(), 1u);
  expect_request(srv.requests()[0], "GET", std::nullopt);
  EXPECT_TRUE(logs.contains("an action waits at the gate"));
  EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{kActionPayload});
  EXPECT_EQ(gate::pending_id(*app), "a1");
  EXPECT_EQ(drain(), std::vector<turn::Msg>{pending("Mail to Ana")});
}

// The id lives with the handle's state: another handle's gate neither sees nor changes it.
TEST_F(GateTest, TheStoredIdBelongsToItsHandle) {
  ulo_lib::AppState other_state;
  auto other = std::make_shared<ulo_test::FakeApp>(&other_state);
  gate::set_pending(*app, *read_pending_action(kAction));
  EXPECT_EQ(gate::pending_id(*other), "");
  gate::set_pending(*other, std::nullopt);
  EXPECT_EQ(gate::pending_id(*app), "a1");
  EXPECT_EQ(other_state.pending_id.get(), "");
}

TEST_F(GateTest, FetchOutcomesWithoutAnAction) {
  struct Case {
    Reply reply;
    bool announce;
    std::string log;
    bool cleared;  // "ulo:pending" {} and Pending without a line
  };
  std::vector<Case> cases = {
      {Reply::empty(204), false, "nothing pending (204 No Content)", false},
      {Reply::empty(204), true, "nothing pending (204 No Content)", true},
      {Reply::empty(401), true, "nothing pending (401 Unauthorized)", false},
      {Reply::empty(500), true, "nothing pending (500 Internal Server Error)", false},
      {Reply::json(200, R"({"id":"x"})"), true, "reading the pending action: missing field `line`", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.log);
    app->clear();
    srv.push(c.reply);
    run(gate::fetch_pending(app, state.token_watch, tx, c.announce));
    EXPECT_TRUE(logs.contains(c.log));
    if (c.cleared) {
      EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{"{}"});
      EXPECT_EQ(drain(), std::vector<turn::Msg>{pending(std::nullopt)});
    } else {
      EXPECT_TRUE(payloads("ulo:pending").empty());
      EXPECT_TRUE(drain().empty());
    }
  }
}

TEST_F(GateTest, FetchWithoutServerOnlyWarns) {
  point_at(dead_port());
  run(gate::fetch_pending(app, state.token_watch, tx, true));
  EXPECT_TRUE(logs.contains("asking for a pending action: "));
  EXPECT_TRUE(drain().empty());
}

TEST_F(GateTest, FetchWaitsForTheSignIn) {
  PausedClock clock;
  state.token_watch.set(std::nullopt);
  srv.route("GET", "/pending", Reply::json(200, kAction));
  auto before = rt::pending_sleeps();
  auto h = rt::spawn(gate::fetch_pending(app, state.token_watch, tx, false));
  ASSERT_TRUE(wait_sleeping(before));
  rt::advance(1s);
  ASSERT_TRUE(wait_sleeping(before));  // still no token: asleep again, nothing asked
  EXPECT_EQ(srv.request_count(), 0u);
  state.token_watch.set(std::string("tok"));
  rt::advance(1s);
  EXPECT_TRUE(h.wait());
  ASSERT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(drain(), std::vector<turn::Msg>{pending("Mail to Ana")});
}

// ---------------------------------------------------------------------------------------------
// Answering

TEST_F(GateTest, AnswerBodiesByKeyAndClick) {
  srv.route("POST", "/pending", Reply::json(200, "{}"));
  hold();
  run(gate::answer_gate(app, state.token_watch, tx, "key", true));
  hold();
  run(gate::answer_gate(app, state.token_watch, tx, "", false));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_request(reqs[0], "POST", R"({"answer":"send","id":"a1","via":"key"})");
  expect_request(reqs[1], "POST", R"({"answer":"cancel","id":"a1","via":""})");
  EXPECT_TRUE(logs.contains("gate answered (send=true, via=key); next waiting: false"));
  EXPECT_TRUE(logs.contains("gate answered (send=false, via=); next waiting: false"));
}

// The first answer cleared the stored id. An answer without the id of a held action is never
// sent (the server would choose what is approved); the turn is told that none waits.
TEST_F(GateTest, AnswerWithoutAHeldActionSendsNothing) {
  srv.route("POST", "/pending", Reply::json(200, "{}"));
  for (std::string via : {"key", ""}) {
    SCOPED_TRACE(via);
    run(gate::answer_gate(app, state.token_watch, tx, via, true));
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_EQ(drain(), std::vector<turn::Msg>{pending(std::nullopt)});
  }
  EXPECT_TRUE(logs.contains("no action is held at the gate; the answer is not sent"));
  // By key, `answering` is cleared all the same.
  auto answering = make_flag(true);
  run(gate::answer_gate_by_key(app, state.token_watch, tx, answering, false));
  EXPECT_FALSE(answering->load());
  EXPECT_EQ(srv.request_count(), 0u);
}

// Signed out while the answer ran: its follow-up fetch would wait for a token without bound,
// holding `answering` and the page's click. It is skipped, and the answer ends.
TEST_F(GateTest, FollowUpFetchIsSkippedWhenSignedOutMeanwhile) {
  struct Case {
    std::string name;
    Reply post;
    bool edit;
  };
  std::vector<Case> cases = {
      {"answer 500", Reply::stalled(200ms, Reply::empty(500)), false},
      {"answer 409", Reply::stalled(200ms, Reply::empty(409)), false},
      {"answer unreadable", Reply::stalled(200ms, Reply::json(200, "nope")), false},
      {"edit 409", Reply::stalled(200ms, Reply::empty(409)), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear_requests();
    state.token_watch.set(std::string("tok"));
    hold();
    srv.route("POST", "/pending", c.post);
    srv.route("GET", "/pending", Reply::json(200, kAction));
    auto answering = make_flag(true);
    rt::JoinHandle<void> task;
    if (c.edit) {
      task = rt::spawn([](App a, TokenWatch w, MsgSender t) -> rt::Task<void> {
        auto editing = gate::edit_gate(a, w, t, {{0, "x", ""}});
        (void)co_await editing;
      }(app, state.token_watch, tx));
    } else {
      task = rt::spawn(gate::answer_gate_by_key(app, state.token_watch, tx, answering, true));
    }
    ASSERT_TRUE(srv.wait_for_requests(1));
    state.token_watch.set(std::nullopt);  // sign-out while the POST is answered
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = task.is_finished();
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the answer waits for a token";
    if (!c.edit) {
      EXPECT_FALSE(answering->load());
    }
    EXPECT_EQ(srv.request_count(), 1u);         // no GET
    state.token_watch.set(std::string("tok"));  // lets a stuck fetch end
    for (int i = 0; i < 300 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    drain();
  }
  EXPECT_TRUE(logs.contains("signed out; the gate is asked again after the next sign-in"));
}

TEST_F(GateTest, AnswerWithReplyAndNext) {
  hold();
  srv.route("POST", "/pending", Reply::json(200, std::string(R"({"reply":"Sent.","next":)") + kAction + "}"));
  run(gate::answer_gate(app, state.token_watch, tx, "key", true));
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);  // the bubble first, then the next action
  EXPECT_EQ(ev[0].name, "ulo:panel");
  EXPECT_EQ(ev[0].payload, R"({"kind":"reply","text":"Sent."})");
  EXPECT_EQ(ev[1].name, "ulo:pending");
  EXPECT_EQ(ev[1].payload, kActionPayload);
  EXPECT_EQ(gate::pending_id(*app), "a1");
  EXPECT_EQ(drain(), std::vector<turn::Msg>{pending("Mail to Ana")});
  EXPECT_EQ(srv.request_count(), 1u);  // no follow-up fetch
}

TEST_F(GateTest, AnswerEmpty200ClearsTheGate) {
  hold();
  srv.route("POST", "/pending", Reply::json(200, R"({"reply":""})"));
  run(gate::answer_gate(app, state.token_watch, tx, "", true));
  EXPECT_TRUE(payloads("ulo:panel").empty());
  EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{"{}"});
  EXPECT_EQ(drain(), std::vector<turn::Msg>{pending(std::nullopt)});
}

TEST_F(GateTest, AnswerGoneWith409) {
  PausedClock clock;
  srv.route("POST", "/pending", Reply::empty(409));
  srv.route("GET", "/pending", Reply::empty(204));
  hold();
  auto before = rt::pending_sleeps();
  run(gate::answer_gate(app, state.token_watch, tx, "key", true));
  EXPECT_TRUE(logs.contains("the gate was answered or expired before the click"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_request(reqs[1], "GET", std::nullopt);
  // Pending without a line at once, then the follow-up's own (204, announced).
  EXPECT_EQ(drain(), (std::vector<turn::Msg>{pending(std::nullopt), pending(std::nullopt)}));
  EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{"{}"});
  // The gone line comes 200 ms later, through emit_line.
  ASSERT_TRUE(wait_sleeping(before));
  EXPECT_TRUE(payloads("ulo:line").empty());
  rt::advance(200ms);
  EXPECT_TRUE(app->wait_event("ulo:line", R"({"text":"Nothing is waiting any more: it was answered or it expired."})"));
}

TEST_F(GateTest, AnswerFailuresFetchAgainAnnouncingEmpty) {
  struct Case {
    std::optional<Reply> post;  // none: no server
    std::string log;
  };
  std::vector<Case> cases = {
      {Reply::empty(500), "answering the gate (500 Internal Server Error)"},
      {Reply::json(200, "not json"), "reading the gate's answer: "},
      {Reply::json(200, R"({"reply":null})"), "reading the gate's answer: invalid type: null"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.log);
    srv.clear_requests();
    app->clear();
    srv.route("POST", "/pending", *c.post);
    srv.route("GET", "/pending", Reply::json(200, kAction));
    hold();
    run(gate::answer_gate(app, state.token_watch, tx, "key", false));
    EXPECT_TRUE(logs.contains(c.log));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(drain(), std::vector<turn::Msg>{pending("Mail to Ana")});
  }
}

TEST_F(GateTest, AnswerWithoutServerOrSession) {
  hold();
  point_at(dead_port());
  run(gate::answer_gate(app, state.token_watch, tx, "key", true));
  EXPECT_TRUE(logs.contains("answering the gate: "));
  EXPECT_TRUE(logs.contains("asking for a pending action: "));  // the follow-up, failing too
  EXPECT_TRUE(drain().empty());

  point_at(srv.port());
  state.token_watch.set(std::nullopt);
  run(gate::answer_gate(app, state.token_watch, tx, "key", true));
  EXPECT_TRUE(logs.contains("answering the gate without a session"));
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(GateTest, KeyAnswerClearsAnswering) {
  srv.route("POST", "/pending", Reply::empty(500));
  srv.route("GET", "/pending", Reply::empty(204));
  hold();
  auto answering = make_flag(true);
  run(gate::answer_gate_by_key(app, state.token_watch, tx, answering, true));
  EXPECT_FALSE(answering->load());
  EXPECT_EQ(srv.requests()[0].body, R"({"answer":"send","id":"a1","via":"key"})");
}

// ---------------------------------------------------------------------------------------------
// The box and the edit exchange

TEST_F(GateTest, BoxFetchServesThePageOnly) {
  srv.route("GET", "/pending", Reply::json(200, kAction));
  run(gate::fetch_box(app, state.token_watch));
  EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{kActionPayload});
  EXPECT_TRUE(drain().empty());

  app->clear();
  srv.route("GET", "/pending", Reply::empty(204));
  run(gate::fetch_box(app, state.token_watch));
  EXPECT_TRUE(logs.contains("nothing to show in the box (204 No Content)"));
  EXPECT_TRUE(payloads("ulo:pending").empty());
  EXPECT_EQ(gate::pending_id(*app), "a1");  // kept as it was

  state.token_watch.set(std::nullopt);
  run(gate::fetch_box(app, state.token_watch));
  EXPECT_TRUE(logs.contains("no session to ask the box for"));
  EXPECT_EQ(srv.request_count(), 2u);
}

// The page asks at every start, before any sign-in: no session then is said at info, not as a
// warning; a fetch after the server's `Needs` without a session is a fault and stays a warning.
TEST_F(GateTest, NoSessionForTheBoxIsAWarningOnlyOutsideThePagesAsk) {
  state.token_watch.set(std::nullopt);
  auto level_of_no_session = [&] {
    std::optional<ulo::log::Level> level;
    for (const auto& l : logs.lines())
      if (l.message == "no session to ask the box for") level = l.level;
    return level;
  };
  gate::pending_now_task(app, state.token_watch);
  EXPECT_EQ(level_of_no_session(), ulo::log::Level::Info);
  run(gate::fetch_box(app, state.token_watch));
  EXPECT_EQ(level_of_no_session(), ulo::log::Level::Warn);
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_TRUE(payloads("ulo:pending").empty());
}

TEST_F(GateTest, EditOutcomes) {
  struct Case {
    std::optional<Reply> reply;  // none: no server
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases = {
      {Reply::json(200, R"({"reply":"dropped"})"), std::nullopt},
      {Reply::json(200, "{"), "The server could not take the edit. Try again."},
      {Reply::empty(400), "The message cannot be empty."},
      {Reply::empty(422), "This cannot be edited here."},
      {Reply::empty(500), "The server could not take the edit. Try again."},
      {Reply::empty(403), "The server could not take the edit. Try again."},
      {std::nullopt, "Could not reach the server. Try again."},
  };
  std::vector<DraftEdit> edits = {{0, "new", ""}, {1, "b", "subj"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.refusal.value_or("success"));
    srv.clear_requests();
    app->clear();
    if (c.reply) {
      point_at(srv.port());
      srv.route("POST", "/pending", *c.reply);
    } else {
      point_at(dead_port());
    }
    auto out = rt::block_on(gate::edit_gate(app, state.token_watch, tx, edits));
    EXPECT_EQ(out, c.refusal);
    if (c.reply) {
      ASSERT_EQ(srv.request_count(), 1u);
      expect_request(srv.requests()[0], "POST",
                     R"({"answer":"edit","edits":[{"index":0,"text":"new"},{"index":1,"subject":"subj","text":"b"}]})");
    }
    // Success without a next empties the box, and the turn leaves the gate with it.
    EXPECT_EQ(payloads("ulo:pending"), c.refusal ? std::vector<std::string>{} : std::vector<std::string>{"{}"});
    EXPECT_EQ(drain(), c.refusal ? std::vector<turn::Msg>{} : std::vector<turn::Msg>{pending(std::nullopt)});
  }
  EXPECT_TRUE(logs.contains("gate edit of 2 draft(s)"));
  EXPECT_TRUE(logs.contains("editing the gate (500 Internal Server Error)"));
  EXPECT_TRUE(logs.contains("reading the edit's answer: "));
  EXPECT_TRUE(logs.contains("editing the gate: "));
}

TEST_F(GateTest, EditWithNextAndEditOfAGoneAction) {
  srv.route("POST", "/pending", Reply::json(200, std::string(R"({"next":)") + kAction + "}"));
  EXPECT_EQ(rt::block_on(gate::edit_gate(app, state.token_watch, tx, {{0, "x", ""}})), std::nullopt);
  EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{kActionPayload});
  EXPECT_EQ(drain(), std::vector<turn::Msg>{pending("Mail to Ana")});

  // 409: the fresh fetch (announcing empty) runs before the refusal comes back.
  srv.clear_requests();
  srv.route("POST", "/pending", Reply::empty(409));
  srv.route("GET", "/pending", Reply::empty(204));
  EXPECT_EQ(rt::block_on(gate::edit_gate(app, state.token_watch, tx, {{0, "x", ""}})),
            std::optional<std::string>("Nothing is waiting any more: it was answered or it expired."));
  EXPECT_EQ(srv.request_count(), 2u);
  EXPECT_EQ(drain(), std::vector<turn::Msg>{pending(std::nullopt)});

  srv.clear_requests();
  state.token_watch.set(std::nullopt);
  EXPECT_EQ(rt::block_on(gate::edit_gate(app, state.token_watch, tx, {{0, "x", ""}})),
            std::optional<std::string>("Sign in first."));
  EXPECT_EQ(srv.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The recheck

TEST_F(GateTest, RecheckAsksOnlyWhileWaitingAndClearsOn204) {
  PausedClock clock;
  auto keys = state.gate_keys;
  auto busy = make_flag(false);
  srv.route("GET", "/pending", Reply::empty(204));
  auto before = rt::pending_sleeps();
  rt::spawn(gate::recheck_waiting_send(app, state.token_watch, tx, keys, busy));
  ASSERT_TRUE(wait_sleeping(before));

  // Not at the gate, at the gate but editing, at the gate but busy (a turn): no request.
  struct Flags {
    bool needs, editing, busy;
  };
  for (Flags f : {Flags{false, false, false}, Flags{true, true, false}, Flags{true, false, true}}) {
    keys->needs = f.needs;
    keys->editing = f.editing;
    busy->store(f.busy);
    rt::advance(20s);
    ASSERT_TRUE(wait_sleeping(before));
  }
  EXPECT_EQ(srv.request_count(), 0u);

  // A turn that begins while the request runs leaves the gate alone.
  keys->needs = true;
  keys->editing = false;
  busy->store(false);
  srv.handle("GET", "/pending", [&](const ulo_test::Recorded&) {
    busy->store(true);
    return Reply::empty(204);
  });
  rt::advance(20s);
  ASSERT_TRUE(srv.wait_for_requests(1));
  ASSERT_TRUE(wait_sleeping(before));
  EXPECT_TRUE(drain().empty());

  // A 200 changes nothing; a 204 while still waiting clears the gate.
  busy->store(false);
  srv.route_seq("GET", "/pending", {Reply::json(200, kAction), Reply::empty(204)});
  rt::advance(20s);
  ASSERT_TRUE(srv.wait_for_requests(2));
  ASSERT_TRUE(wait_sleeping(before));
  EXPECT_TRUE(drain().empty());
  rt::advance(20s);
  ASSERT_TRUE(srv.wait_for_requests(3));
  auto m = rx.recv_blocking_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, pending(std::nullopt));
  EXPECT_TRUE(logs.contains("the send the ulo waited at is gone (expired or answered elsewhere)"));
  EXPECT_EQ(payloads("ulo:pending"), std::vector<std::string>{"{}"});
  rx.close();  // the recheck ends once nobody reads the queue
  rt::advance(20s);
}

// ---------------------------------------------------------------------------------------------
// Gate keys

TEST_F(GateTest, GateKeysFollowNeedsAndEditing) {
  GateKeys& keys = *state.gate_keys;
  apply_gate_keys(keys, *app);  // off and off: nothing
  keys.needs = true;
  apply_gate_keys(keys, *app);
  apply_gate_keys(keys, *app);  // already on: nothing
  keys.editing = true;
  apply_gate_keys(keys, *app);
  EXPECT_EQ(app->shortcuts(), (std::vector<std::string>{"+alt+y", "+alt+c", "-alt+y", "-alt+c"}));
  EXPECT_TRUE(logs.contains("gate keys on"));
  EXPECT_TRUE(logs.contains("gate keys off"));
}

// The loop's update (needs on) and `gate_editing(on)` at the same moment: whoever takes the lock
// last must see both flags, so the keys never stay on while the user edits.
TEST_F(GateTest, GateKeysDecidedUnderTheLock) {
  GateKeys& keys = *state.gate_keys;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    keys.needs = false;
    keys.editing = false;
    apply_gate_keys(keys, *app);
    std::thread loop_side;
    {
      // The loop's call has read the flags (or is about to) and waits at the lock while the
      // edit begins.
      std::unique_lock held(keys.registered_m);
      keys.needs = true;
      loop_side = std::thread([&] { apply_gate_keys(keys, *app); });
      std::this_thread::sleep_for(20ms);
      keys.editing = true;
    }
    // (gate_editing's own call came in between and found nothing to change.)
    loop_side.join();
    std::lock_guard l(keys.registered_m);
    EXPECT_FALSE(keys.registered) << "gate keys on while editing";
  }
}

}  // namespace
