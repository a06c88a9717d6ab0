// The main loop through the real queue, with fakes for the link, the microphone and the shell,
// and the gate against a loopback HTTP server.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "lib/core/bridge.hpp"
#include "lib/core/emit.hpp"
#include "lib/core/gate.hpp"
#include "lib/core/loop.hpp"
#include "lib/core/mode.hpp"
#include "lib/session/session.hpp"
#include "runtime/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ulo_lib;
namespace rt = ulo::rt;
namespace turn = ulo_lib::turn;
using link::LinkEvent;
using ulo_test::Reply;

constexpr const char* kAction = R"({"id":"a1","tool":"mail","target":"ana","line":"Mail to Ana"})";

std::string line_json(std::string_view t) { return std::string(R"({"text":")") + std::string(t) + R"("})"; }
std::string state_json(std::string_view s) { return std::string(R"({"state":")") + std::string(s) + R"("})"; }

// One fake link session: the events queue the loop's bridge reads, the frames the loop sent.
struct FakeLink {
  std::string url;
  rt::Sender<LinkEvent> events;
  rt::Receiver<link::LinkFrame> frames;
  bool meeting = false;
};

// Everything the loop reaches, recorded.
struct Fakes {
  std::mutex m;
  std::vector<std::shared_ptr<FakeLink>> links;
  std::vector<turn::Mode> link_modes;
  std::atomic<int> captures_started{0};
  std::atomic<int> captures_stopped{0};
  std::vector<bool> capture_had_link;
  std::optional<std::string> capture_error;  // the next start fails with this
  std::function<void()> on_capture_start;    // runs inside the starter (blocking pool)
  std::atomic<int> seam_jobs{0};
  std::atomic<int> sign_ins{0};
  rt::Receiver<std::string> typed;

  std::shared_ptr<FakeLink> link(std::size_t i) {
    std::lock_guard l(m);
    return i < links.size() ? links[i] : nullptr;
  }
  std::size_t link_count() {
    std::lock_guard l(m);
    return links.size();
  }

  std::shared_ptr<LoopPorts> ports();
  std::shared_ptr<CapturePorts> capture();
};

// The loop's ports, every call recorded in the fakes.
struct FakePorts : LoopPorts {
  Fakes& f;
  explicit FakePorts(Fakes& fakes) : f(fakes) {}

  std::string link_url(std::string_view server, const turn::Mode& mode, std::string_view version,
                       std::string_view os) override {
    std::lock_guard l(f.m);
    f.link_modes.push_back(mode);
    return std::string(server) + "/loop?" + turn::mode_query(mode) + "&ver=" + std::string(version) +
           "&os=" + std::string(os);
  }
  link::LinkHandle start(bool meeting, std::string url, rt::Sender<LinkEvent> events) {
    auto [h, rx] = link::new_link_queue();
    auto fl = std::make_shared<FakeLink>();
    fl->url = std::move(url);
    fl->events = std::move(events);
    fl->frames = std::move(rx);
    fl->meeting = meeting;
    std::lock_guard l(f.m);
    f.links.push_back(fl);
    return h;
  }
  std::optional<link::LinkHandle> start_link(std::string url, link::TokenRequest,
                                             rt::Sender<LinkEvent> events) override {
    return start(false, std::move(url), std::move(events));
  }
  std::optional<link::LinkHandle> start_meeting_link(std::string url, link::TokenRequest,
                                                     rt::Sender<LinkEvent> events) override {
    return start(true, std::move(url), std::move(events));
  }
  void send_seam_job(App, link::ReleaseGuard guard, link::LinkHandle h, TokenWatch) override {
    h.send(link::LinkFrame::text(R"({"type":"context"})"));
    ++f.seam_jobs;
    guard.reset();
  }
  void start_typing(App, rt::Receiver<std::string> rx) override { f.typed = std::move(rx); }
  void sign_in(App) override { ++f.sign_ins; }
};

// The loop's microphone, every start and stop recorded in the fakes.
struct FakeCapture : CapturePorts {
  Fakes& f;
  explicit FakeCapture(Fakes& fakes) : f(fakes) {}

  ulo::Result<CaptureControl> start_capture(CaptureStart cs) override {
    if (f.on_capture_start) f.on_capture_start();
    {
      std::lock_guard l(f.m);
      f.capture_had_link.push_back(cs.link.has_value());
      if (f.capture_error) {
        auto e = ulo::Error(*f.capture_error).context("opening the input stream");
        f.capture_error.reset();
        return e;
      }
    }
    ++f.captures_started;
    return CaptureControl([&f = f] { ++f.captures_stopped; });
  }
  std::string audio_error_kind(const ulo::Error&) override { return "no_device"; }
  void reset_peak() override {}
  float peak_level() override { return 0.25f; }
};

std::shared_ptr<LoopPorts> Fakes::ports() { return std::make_shared<FakePorts>(*this); }
std::shared_ptr<CapturePorts> Fakes::capture() { return std::make_shared<FakeCapture>(*this); }

// The paused clock for one test, with leftover timers (the 8 s line timers) run out on entry and exit.
struct PausedClock : ulo_test::PausedClock {
  PausedClock() : ulo_test::PausedClock(true) {}
};
using ulo_test::wait_sleeping;

class LoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    gate::set_pending(*std::make_shared<ulo_test::FakeApp>(&state), std::nullopt);
    setenv("TOLVEX_SERVER", ("ws://127.0.0.1:" + std::to_string(srv.port())).c_str(), 1);
    srv.route("GET", "/pending", Reply::empty(204));
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    tx = t;
    state.msg_tx = t;
    state.token_watch.set(std::string("tok"));
    app = std::make_shared<ulo_test::FakeApp>(&state);
    // Start-up's one set of shared flags, which the recheck, the watch socket and the update
    // loop also get.
    busy = make_flag(false);
    restart_pending = make_flag(false);
    told = std::make_shared<ToldCell>();
    config = loop_config_from_state(app, busy, restart_pending, told);
    config.server = "ws://srv";
    config.version = "0.1.0";
    config.rx = std::move(r);
  }
  void TearDown() override {
    // Every sender gone: the loop ends (and lets go of its capture and link). A token lets a
    // fetch that waits for sign-in finish and drop its sender.
    state.token_watch.set(std::string("tok"));
    tx.reset();
    state.msg_tx.reset();
    config.tx.reset();
    fakes.on_capture_start = nullptr;
    for (std::size_t i = 0; i < fakes.link_count(); ++i) fakes.link(i)->events.reset();
    if (loop.valid()) {
      for (int i = 0; i < 500 && !loop.is_finished(); ++i) {
        if (rt::time_paused()) rt::advance(10s);
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(loop.is_finished()) << "the loop did not end when its queue closed";
    }
    unsetenv("TOLVEX_SERVER");
  }

  void start() {
    LoopConfig c = config_copy();
    loop = rt::spawn(run_main_loop(std::move(c), fakes.ports(), fakes.capture()));
  }
  LoopConfig config_copy() {
    LoopConfig c;
    c.app = config.app;
    c.server = config.server;
    c.version = config.version;
    c.token_watch = config.token_watch;
    c.mode = config.mode;
    c.gate_keys = config.gate_keys;
    c.listen_switch = config.listen_switch;
    c.chosen_microphone = config.chosen_microphone;
    c.busy = config.busy;
    c.restart_pending = config.restart_pending;
    c.rx = std::move(config.rx);
    c.tx = config.tx;
    c.told_cell = config.told_cell;
    return c;
  }
  void send(turn::TurnEvent e, std::optional<std::uint64_t> gen = std::nullopt) {
    ASSERT_EQ(tx.try_send(turn::msg(std::move(e), gen)), rt::TrySend::Ok);
  }
  // Every message sent so far has been stepped and its effects have run.
  void sync() {
    std::string mark = "sync-" + std::to_string(++syncs);
    send(turn::input::Draft{mark});
    ASSERT_TRUE(app->wait_event("ulo:draft", line_json(mark)));
  }
  void link_event(std::size_t i, LinkEvent e) {
    auto l = fakes.link(i);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->events.send_blocking(std::move(e)));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : app->events())
      if (e.name != "ulo:draft") out.push_back(e.name + " " + e.payload);
    return out;
  }
  std::vector<std::string> frames(std::size_t i) {
    std::vector<std::string> out;
    auto l = fakes.link(i);
    while (auto f = l->frames.try_recv()) out.push_back(f->text_ptr() ? *f->text_ptr() : "audio");
    return out;
  }
  // Waits until `n` such events were emitted.
  bool wait_count(std::string_view name, std::string_view payload, std::size_t n) {
    return app->wait_event_count(name, payload, n);
  }
  // Moves the paused clock and waits until the timer tasks that came due (the line timers) have
  // sent their message and ended.
  void advance_and_settle(rt::Clock::duration d) {
    const auto tasks = rt::live_tasks();
    const auto sleeps = rt::pending_sleeps();
    rt::advance(d);
    const auto fired = sleeps - std::min(sleeps, rt::pending_sleeps());
    ASSERT_TRUE(ulo_test::wait_tasks_done(tasks - std::min(tasks, fired)));
  }
  std::size_t count(std::string_view name, std::string_view payload) {
    std::size_t n = 0;
    for (auto& e : app->events_named(name)) n += e.payload == payload;
    return n;
  }

  PausedClock clock;  // every timer of these tests runs on the paused clock
  ulo::log::Capture logs;
  ulo_test::TestServer srv;
  AppState state;
  std::shared_ptr<ulo_test::FakeApp> app;
  MsgSender tx;
  LoopConfig config;
  Flag busy, restart_pending;
  ToldCellPtr told;
  Fakes fakes;
  rt::JoinHandle<void> loop;
  int syncs = 0;
};

// ---------------------------------------------------------------------------------------------

// A fake that overrides only the link: the other ports' defaults give the plain address form,
// the token `token_watch` holds, and a turn that listens with no microphone.
TEST_F(LoopTest, PortsNotOverriddenKeepTheirDefaults) {
  struct OnlyLink : LoopPorts {
    std::mutex m;
    std::string url;
    link::TokenRequest token;
    rt::Sender<LinkEvent> events;
    rt::Receiver<link::LinkFrame> frames;
    std::optional<link::LinkHandle> start_link(std::string u, link::TokenRequest t,
                                               rt::Sender<LinkEvent> ev) override {
      auto [h, rx] = link::new_link_queue();
      std::lock_guard l(m);
      url = std::move(u);
      token = std::move(t);
      events = std::move(ev);
      frames = std::move(rx);
      return h;
    }
  };
  auto ports = std::make_shared<OnlyLink>();
  loop = rt::spawn(run_main_loop(config_copy(), ports));
  send(turn::input::Press{});
  sync();
  EXPECT_TRUE(state.listen_switch->listening.load());
  EXPECT_TRUE(busy->load());
  {
    std::lock_guard l(ports->m);
    EXPECT_EQ(ports->url, "ws://srv/loop?mode=chat&endpoint=1&ver=0.1.0&os=linux");
    ASSERT_TRUE(ports->token);
    EXPECT_EQ(rt::block_on(ports->token()), "tok");
  }
  EXPECT_FALSE(logs.contains("capture running"));  // no microphone: nothing started
  std::lock_guard l(ports->m);
  ports->events.reset();  // the bridge lets go of the loop's queue
}

// A loop without one of its ports is refused by its maker, before anything of it runs.
TEST_F(LoopTest, ALoopWithoutItsPortsIsRefusedAtItsMaking) {
  EXPECT_THROW((void)run_main_loop(config_copy(), fakes.ports(), nullptr), std::invalid_argument);
  EXPECT_THROW((void)run_main_loop(config_copy(), nullptr, fakes.capture()), std::invalid_argument);
  EXPECT_THROW((void)run_main_loop(config_copy(), nullptr), std::invalid_argument);
  EXPECT_FALSE(fakes.typed.valid());  // no typing thread was started
}

TEST_F(LoopTest, FullTurnFromPressToTheGate) {
  srv.route("GET", "/pending", Reply::json(200, kAction));
  start();
  send(turn::input::Press{});
  sync();
  ASSERT_EQ(fakes.link_count(), 1u);
  EXPECT_EQ(fakes.link(0)->url, "ws://srv/loop?mode=chat&endpoint=1&ver=0.1.0&os=linux");
  EXPECT_FALSE(fakes.link(0)->meeting);
  EXPECT_EQ(fakes.captures_started, 1);
  EXPECT_EQ(fakes.capture_had_link, std::vector<bool>{true});
  EXPECT_TRUE(busy->load());
  EXPECT_TRUE(state.listen_switch->listening.load());
  // The context job runs beside the loop: the turn goes on once it has sent, as a person's speech
  // outlasts it (on a loaded machine the job could otherwise come after the turn's end).
  ASSERT_TRUE(ulo_test::eventually([&] { return fakes.seam_jobs.load() == 1; }));

  link_event(0, {LinkEvent::Transcript{"hello ", "wor"}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("hello wor")));
  send(turn::input::Press{});
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("thinking")));
  EXPECT_EQ(fakes.captures_stopped, 1);
  EXPECT_FALSE(state.listen_switch->listening.load());

  link_event(0, {LinkEvent::Reply{"Hi there."}});
  ASSERT_TRUE(app->wait_event("ulo:panel", R"({"kind":"reply","text":"Hi there."})"));
  link_event(0, {LinkEvent::Audio{{1, 2, 3}}});
  link_event(0, {LinkEvent::Audio{{4}}});
  link_event(0, {LinkEvent::Finished{}});
  ASSERT_TRUE(app->wait_event("ulo:audio-end", R"({"gen":1})"));
  EXPECT_TRUE(busy->load());  // speech still plays
  send(turn::input::PlaybackDone{}, 1);
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("idle")));
  // The AskPending fetch finds an action: the turn goes to the gate and the keys are wanted.
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("needs-you")));
  sync();
  EXPECT_FALSE(busy->load());
  EXPECT_TRUE(state.gate_keys->needs.load());
  EXPECT_EQ(app->shortcuts(), (std::vector<std::string>{"+alt+y", "+alt+c"}));

  EXPECT_EQ(
      names(),
      (std::vector<std::string>{
          R"(ulo:state {"state":"listening"})",
          R"(ulo:line {"text":""})",
          R"(ulo:line {"text":"hello wor"})",
          R"(ulo:state {"state":"thinking"})",
          R"(ulo:state {"state":"speaking"})",
          R"(ulo:line {"text":"Hi there."})",
          R"(ulo:panel {"kind":"reply","text":"Hi there."})",
          R"(ulo:audio {"gen":1,"data":"AQID"})",
          R"(ulo:audio {"gen":1,"data":"BA=="})",
          R"(ulo:audio-end {"gen":1})",
          R"(ulo:state {"state":"idle"})",
          R"(ulo:line {"text":"Hi there."})",
          R"(ulo:pending {"action":{"id":"a1","tool":"mail","target":"ana","lang":"","text":"","subject":"","editable":false,"markdown":false,"sends":[],"line":"Mail to Ana"}})",
          R"(ulo:state {"state":"needs-you"})",
          R"(ulo:line {"text":"Mail to Ana"})",
          R"(ulo:panel {"kind":"needs","text":"Mail to Ana"})",
      }));
  // The context went out before the end of speech; the link was then closed.
  EXPECT_EQ(frames(0), (std::vector<std::string>{R"({"type":"context"})", R"({"type":"end"})"}));
  EXPECT_EQ(fakes.seam_jobs, 1);
  EXPECT_TRUE(fakes.link(0)->events.is_closed());  // its bridge ended after Finished
  EXPECT_TRUE(logs.contains("effect OpenStream"));
  EXPECT_TRUE(logs.contains("capture stopped, peak level 0.250"));
  EXPECT_TRUE(logs.contains("release_to_reply_ms="));
  EXPECT_TRUE(logs.contains("effect Panel(Reply(\"Hi there.\"))"));
}

TEST_F(LoopTest, StaleGenerationsAreDropped) {
  start();
  send(turn::input::Press{});  // gen 1
  send(turn::input::Press{});  // Thinking
  send(turn::input::Press{});  // gen 2, a new link
  sync();
  ASSERT_EQ(fakes.link_count(), 2u);
  link_event(0, {LinkEvent::Transcript{"old", ""}});  // the replaced link, stamped 1
  link_event(1, {LinkEvent::Transcript{"new", ""}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("new")));
  sync();
  EXPECT_EQ(count("ulo:line", line_json("old")), 0u);
  // A late playback report of an earlier generation changes nothing either.
  send(turn::input::PlaybackDone{}, 1);
  send(turn::input::Failed{"late"}, 1);
  sync();
  EXPECT_TRUE(state.listen_switch->listening.load());
}

// The program's end: the runtime's stop signal ends the loop, which stops the capture and lets
// go of the link although its queue is still open.
TEST_F(LoopTest, TheRuntimesStopSignalEndsTheLoopAndItsCapture) {
  {
    // The bridge and other tasks of this turn wait on fakes that never end: no grace for them.
    rt::Runtime runtime(rt::Runtime::Options{2, 0ms});
    start();
    send(turn::input::Press{});
    sync();
    ASSERT_EQ(fakes.captures_started, 1);
    EXPECT_EQ(fakes.captures_stopped, 0);
    runtime.stop_signal().raise();
    EXPECT_TRUE(rt::block_poll_for(loop, 10s).has_value()) << "the loop did not end on the stop signal";
    runtime.shutdown();
  }
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(fakes.captures_stopped, 1);
  EXPECT_TRUE(tx.valid());  // the queue was never closed
}

TEST_F(LoopTest, LineTimersStampedAndUnstamped) {
  start();
  // An idle line from a failed turn at gen 1.
  send(turn::input::Press{});
  sync();
  link_event(0, {LinkEvent::Failed{ulo::Error("boom")}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("boom")));
  sync();
  // Its timer is stamped 1. A new turn (gen 2) ends in Idle before the timer fires.
  ASSERT_TRUE(logs.wait_for("effect AskPending"));
  send(turn::input::Press{});
  sync();
  link_event(1, {LinkEvent::Finished{}});
  ASSERT_TRUE(wait_count("ulo:state", state_json("idle"), 2));
  sync();
  std::size_t idle_before = count("ulo:state", state_json("idle"));
  ASSERT_EQ(idle_before, 2u);
  advance_and_settle(8s);
  sync();
  EXPECT_EQ(count("ulo:state", state_json("idle")), idle_before);  // the stale Timeout fell away

  // emit_line's timer carries no generation and always reaches the turn.
  auto before = rt::pending_sleeps();
  emit_line(*app, "Signed in");
  ASSERT_TRUE(wait_sleeping(before));
  rt::advance(8s);
  ASSERT_TRUE(wait_count("ulo:state", state_json("idle"), idle_before + 1));
  sync();
  EXPECT_EQ(count("ulo:state", state_json("idle")), idle_before + 1);
  EXPECT_EQ(count("ulo:state", state_json("idle")), idle_before + 1);
  auto ev = app->events();
  EXPECT_EQ(ev.back().name, "ulo:draft");
  EXPECT_EQ(ev[ev.size() - 2].payload, line_json(""));
}

// The loop stops on its owner's signal, not the runtime's, and what it started ends with it: a
// line timer still waiting on the paused clock, the gate's fetch, the last link's bridge.
TEST_F(LoopTest, TheOwnersStopEndsTheLoopAndWhatItStarted) {
  const auto before = rt::live_tasks();
  rt::TaskGroup owner;
  loop = owner.spawn(run_main_loop(config_copy(), fakes.ports()));
  send(turn::input::Press{});
  sync();
  const auto sleeps = rt::pending_sleeps();
  link_event(0, {LinkEvent::Failed{ulo::Error("boom")}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("boom")));
  ASSERT_TRUE(wait_sleeping(sleeps));  // the line's timer waits on the clock, which never moves here
  sync();
  fakes.link(0)->events.reset();  // the fake link ends, so its bridge can
  owner.stop();
  EXPECT_EQ(owner.join(5s), 0u);
  EXPECT_TRUE(rt::block_poll_for(loop, 5s).has_value());
  EXPECT_TRUE(ulo_test::wait_tasks_done(before)) << rt::live_tasks() << " tasks left, " << before << " before";
  EXPECT_LE(rt::pending_sleeps(), sleeps);
  EXPECT_FALSE(rt::stop_signal().raised());
}

TEST_F(LoopTest, ListenKeyWithoutASession) {
  state.token_watch.set(std::nullopt);
  start();
  auto before = rt::pending_sleeps();
  send(turn::input::Press{});
  sync();
  ASSERT_TRUE(wait_sleeping(before));
  EXPECT_EQ(fakes.link_count(), 0u);
  EXPECT_EQ(fakes.sign_ins, 1);
  EXPECT_TRUE(logs.contains("key down without a session"));
  EXPECT_EQ(names(), (std::vector<std::string>{R"(ulo:state {"state":"needs-you"})",
                                               R"(ulo:line {"text":"Sign in to Tolvex"})"}));
  rt::advance(8s);  // the idle turn's stamped timer brings the idle look back
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("idle")));
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("")));

  // Signed in, listening, then signed out: a press is not stepped and arms no timer.
  state.token_watch.set(std::string("tok"));
  send(turn::input::Press{});
  sync();
  state.token_watch.set(std::nullopt);
  app->clear();
  send(turn::input::Press{});
  sync();
  EXPECT_EQ(names(), (std::vector<std::string>{R"(ulo:state {"state":"needs-you"})",
                                               R"(ulo:line {"text":"Sign in to Tolvex"})"}));
  EXPECT_TRUE(state.listen_switch->listening.load());
  advance_and_settle(8s);
  // Other events are stepped while signed out: the turn still listens and shows transcripts.
  link_event(0, {LinkEvent::Transcript{"still", ""}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("still")));
  sync();
  EXPECT_EQ(count("ulo:state", state_json("idle")), 0u);
}

TEST_F(LoopTest, CaptureFailureRunsTheRestThenFails) {
  fakes.capture_error = "no input device";
  start();
  send(turn::input::Press{});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("microphone: opening the input stream")));
  sync();
  EXPECT_EQ(names(), (std::vector<std::string>{
                         R"(ulo:state {"state":"listening"})",
                         R"(ulo:line {"text":""})",
                         R"(ulo:audio-stop {"gen":1})",
                         R"(ulo:state {"state":"idle"})",
                         R"(ulo:line {"text":"microphone: opening the input stream"})",
                     }));
  EXPECT_TRUE(logs.contains("microphone: opening the input stream: no input device"));
  ASSERT_TRUE(app->wait_capture("mic failed"));
  EXPECT_EQ(app->captured()[0].payload, R"({"reason":"no_device"})");
  EXPECT_EQ(fakes.captures_started, 0);
}

// The failure must not wait for room on the loop's own full queue.
TEST_F(LoopTest, CaptureFailureWithAFullQueueDoesNotStallTheLoop) {
  fakes.capture_error = "no input device";
  MsgSender filler = tx;
  fakes.on_capture_start = [filler] {
    while (filler.try_send(turn::msg(turn::input::Draft{"fill"})) == rt::TrySend::Ok) {}
  };
  start();
  send(turn::input::Press{});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("microphone: opening the input stream")));
  EXPECT_TRUE(wait_count("ulo:draft", line_json("fill"), kMainQueueRoom));
  EXPECT_EQ(count("ulo:draft", line_json("fill")), kMainQueueRoom);
  sync();
  EXPECT_FALSE(busy->load());
}

TEST_F(LoopTest, TwoQuickGateKeysGiveOneAnswer) {
  srv.route("GET", "/pending", Reply::json(200, kAction));
  srv.route("POST", "/pending", Reply::stalled(300ms, Reply::json(200, "{}")));
  start();
  gate::set_pending(*app, *read_pending_action(kAction));  // the gate holds the action
  send(turn::input::Pending{"Mail to Ana"});
  send(turn::input::GateKeyPressed{true});
  send(turn::input::GateKeyPressed{true});
  sync();
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("idle")));  // the answer's Pending(none)
  sync();
  std::size_t posts = 0;
  for (auto& r : srv.requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(srv.requests()[0].body, R"({"answer":"send","id":"a1","via":"key"})");
  // Once the answer is done the next key answers again.
  gate::set_pending(*app, *read_pending_action(kAction));
  send(turn::input::Pending{"Again"});
  // The answer's task clears its flag just after it sent its Pending message, so a key that the
  // loop takes in between is still skipped: press again while no second answer came (bounded).
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    send(turn::input::GateKeyPressed{false});
    answered = srv.wait_for_requests(2, 500ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(srv.requests()[1].body, R"({"answer":"cancel","id":"a1","via":"key"})");
}

// An edit answered 200 without `next` empties the box: the turn leaves the gate with it, and a
// gate key afterwards sends no answer (the server would choose what is approved).
TEST_F(LoopTest, AnEditWithoutNextLeavesTheGateAndAKeySendsNothing) {
  srv.route("POST", "/pending", Reply::json(200, R"({"reply":""})"));
  start();
  gate::set_pending(*app, *read_pending_action(kAction));
  send(turn::input::Pending{"Mail to Ana"});
  sync();
  ASSERT_TRUE(state.gate_keys->needs.load());
  EXPECT_EQ(rt::block_on(gate::edit_gate(app, state.token_watch, tx, {{0, "new text", ""}})), std::nullopt);
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("idle")));
  sync();
  EXPECT_FALSE(state.gate_keys->needs.load());
  EXPECT_EQ(app->shortcuts(), (std::vector<std::string>{"+alt+y", "+alt+c", "-alt+y", "-alt+c"}));

  // A key that still arrives (pressed at that moment) answers nothing.
  send(turn::input::Pending{"Mail to Ana"});  // the turn waits, but the gate holds no action
  send(turn::input::GateKeyPressed{true});
  ASSERT_TRUE(logs.wait_for("no action is held at the gate; the answer is not sent"));
  ASSERT_TRUE(wait_count("ulo:state", state_json("idle"), 2));
  sync();
  std::size_t answers = 0;
  for (auto& r : srv.requests())
    answers += r.method == "POST" && r.body.find("\"answer\":\"edit\"") == std::string::npos;
  EXPECT_EQ(answers, 0u);
  EXPECT_FALSE(state.gate_keys->needs.load());
}

TEST_F(LoopTest, LeavingTheGateWhileEditingUnfocuses) {
  start();
  send(turn::input::Pending{"Mail"});
  sync();
  state.gate_keys->editing = true;
  send(turn::input::Pending{std::nullopt});
  sync();
  EXPECT_FALSE(state.gate_keys->editing.load());
  EXPECT_EQ(app->focusable_calls(), std::vector<bool>{false});
  EXPECT_EQ(app->shortcuts(), (std::vector<std::string>{"+alt+y", "+alt+c", "-alt+y", "-alt+c"}));
}

TEST_F(LoopTest, RelistenAfterAModeChange) {
  start();
  send(turn::input::Press{});
  sync();
  set_mode(*app, turn::Mode::dictate());  // listening: relisten, and a press ends this listening
  sync();
  sync();  // the press goes on the queue when the loop takes the change, maybe after the first mark
  EXPECT_TRUE(state.listen_switch->relisten.load());
  EXPECT_EQ(frames(0), (std::vector<std::string>{R"({"type":"context"})", R"({"type":"end"})"}));
  link_event(0, {LinkEvent::Finished{}});
  ASSERT_TRUE(logs.wait_for("the mode changed while listening; listening again in the new mode"));
  for (int i = 0; i < 500 && fakes.link_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fakes.link_count(), 2u);
  EXPECT_EQ(fakes.link(1)->url, "ws://srv/loop?mode=dictate&stream=1&ver=0.1.0&os=linux");
  EXPECT_FALSE(state.listen_switch->relisten.load());

  // A turn that reaches Speaking first does not listen again.
  set_mode(*app, turn::Mode::meeting());
  sync();
  sync();
  link_event(1, {LinkEvent::Reply{"ok"}});
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("speaking")));
  EXPECT_FALSE(state.listen_switch->relisten.load());
  link_event(1, {LinkEvent::Finished{}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("ok")));
  sync();
  EXPECT_EQ(fakes.link_count(), 2u);
}

// A mode key and the listen key right after it: the loop takes the mode change first, so the
// turn's link is dialled in the new mode whichever of the two queues it looks at first.
TEST_F(LoopTest, AModeChangePostedBeforeAPressIsSteppedFirst) {
  start();
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const bool dictate = i % 2 == 0;
    set_mode(*app, dictate ? turn::Mode::dictate() : turn::Mode::normal());
    send(turn::input::Press{});
    sync();
    ASSERT_EQ(fakes.link_count(), i + 1);
    EXPECT_EQ(fakes.link(i)->url, dictate ? "ws://srv/loop?mode=dictate&stream=1&ver=0.1.0&os=linux"
                                          : "ws://srv/loop?mode=chat&endpoint=1&ver=0.1.0&os=linux");
    send(turn::input::Failed{"x"}, i + 1);  // back to Idle
    sync();
  }
}

TEST_F(LoopTest, MeetingModeStartsTheMeetingLink) {
  state.mode.set(turn::Mode::meeting());
  start();
  send(turn::input::Press{});
  sync();
  ASSERT_EQ(fakes.link_count(), 1u);
  EXPECT_TRUE(fakes.link(0)->meeting);
  link_event(0, {LinkEvent::Reconnecting{}});
  ASSERT_TRUE(app->wait_event("ulo:line",
                              line_json("Connection lost, reconnecting. The meeting goes on; its audio waits here.")));
  ASSERT_TRUE(app->wait_capture("stream failed"));
  EXPECT_EQ(app->captured()[0].payload, R"({"mode":"meeting","reason":"reconnecting"})");
}

TEST_F(LoopTest, FeedbackLastsOneTurn) {
  state.mode.set(turn::Mode::feedback(turn::Mode::dictate()));
  start();
  send(turn::input::Timeout{});  // Idle to Idle: no return
  sync();
  EXPECT_TRUE(state.mode.get() == turn::Mode::feedback(turn::Mode::dictate()));
  send(turn::input::Press{});
  sync();
  EXPECT_EQ(fakes.link(0)->url, "ws://srv/loop?mode=feedback&ver=0.1.0&os=linux");
  link_event(0, {LinkEvent::Finished{}});
  ASSERT_TRUE(app->wait_event("ulo:mode", R"({"mode":"dictate"})"));
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
  EXPECT_TRUE(logs.contains("feedback done; back to mode Dictate"));
}

TEST_F(LoopTest, RestartOnlyAtIdleOrWaiting) {
  start();
  send(turn::input::Told{"Told reply"});  // Idle -> Speaking
  sync();
  restart_pending->store(true);
  send(turn::input::Reply{" more"});
  sync();
  EXPECT_EQ(app->restarts(), 0);
  send(turn::input::Finished{}, 1);  // without audio: straight to Idle
  ASSERT_TRUE(logs.wait_for("update installed, restarting at idle"));
  EXPECT_TRUE(app->wait_restart());
  EXPECT_GE(app->restarts(), 1);
  // The step's effects ran before the restart.
  auto lines = logs.lines();
  auto at = [&](std::string_view needle) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].message.find(needle) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("effect AskPending"), at("update installed, restarting at idle"));
  EXPECT_LT(at("effect Line(\"Told reply more\")"), at("update installed, restarting at idle"));
}

TEST_F(LoopTest, ToldCellCountsEveryToldAndPublishesTheGeneration) {
  start();
  send(turn::input::Press{});  // gen 1, Listening: the Told is ignored
  send(turn::input::Told{"ignored"});
  sync();
  EXPECT_EQ(told->count.load(), 1u);
  EXPECT_EQ(told->gen.load(), 0u);
  send(turn::input::Failed{"x"}, 1);  // back to Idle
  send(turn::input::Told{"taken"});   // BeginTold: gen 2
  sync();
  EXPECT_EQ(told->count.load(), 2u);
  EXPECT_EQ(told->gen.load(), 2u);
  // The told reply's playback report is stamped with the published generation.
  send(turn::input::AudioStarted{}, 2);
  send(turn::input::Finished{}, 2);
  ASSERT_TRUE(app->wait_event("ulo:audio-end", R"({"gen":2})"));
}

TEST_F(LoopTest, InsertGoesToTypingAndStopCaptureWithoutCapture) {
  start();
  send(turn::input::Press{});
  send(turn::input::Insert{"typed text"});
  send(turn::input::Endpoint{});
  send(turn::input::Insert{"more"});
  sync();
  EXPECT_EQ(fakes.typed.try_recv(), std::optional<std::string>("typed text"));
  EXPECT_EQ(fakes.typed.try_recv(), std::optional<std::string>("more"));
  EXPECT_TRUE(logs.contains("effect Insert(10 chars)"));
  EXPECT_TRUE(logs.contains("release_to_insert_ms="));
  std::string long_line(81, 'x');
  send(turn::input::Transcript{long_line, ""});
  sync();
  EXPECT_TRUE(logs.contains("effect Line(81 chars)"));
}

TEST_F(LoopTest, BridgeTextsForFailedLinks) {
  start();
  send(turn::input::Press{});
  sync();
  // The server closes without "finished".
  fakes.link(0)->events.reset();
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("connection to the server was lost")));
  ASSERT_TRUE(app->wait_capture("stream failed"));
  EXPECT_EQ(app->captured()[0].payload, R"({"mode":"normal","reason":"dropped"})");

  // A refused dial: 503 with a body, then 401.
  send(turn::input::Press{});
  sync();
  link_event(1, {LinkEvent::Failed{
                    ulo::Error("refused", link::HttpFailure{503, "busy"}).context("connecting to ws://srv/loop")}});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("connecting to ws://srv/loop: refused (503 busy)")));
  // A 401 wakes the session keeper for an early refresh.
  auto made = make_session(state.token_watch);
  state.session = made.session;
  EXPECT_FALSE(state.session->refresh_wake.has_permit());
  EXPECT_EQ(link_failure_text(*app, ulo::Error("no", link::HttpFailure{401, "token expired"})),
            "signed out by the server: token expired");
  EXPECT_TRUE(state.session->refresh_wake.has_permit());
  EXPECT_EQ(link_failure_text(*app, ulo::Error("plain").context("reading server stream")),
            "reading server stream: plain");
}

TEST_F(LoopTest, ConfigTakesTheCallersSharedFlags) {
  EXPECT_EQ(config.busy, busy);
  EXPECT_EQ(config.restart_pending, restart_pending);
  EXPECT_EQ(config.told_cell, told);
  EXPECT_EQ(config.gate_keys, state.gate_keys);
  EXPECT_EQ(config.listen_switch, state.listen_switch);
}

// A link starter that throws: the rest of the step runs, and the turn still hears exactly one
// `Failed` for that session instead of listening without a link and then thinking for ever.
TEST_F(LoopTest, ALinkStarterThatThrowsFailsTheTurnOnce) {
  struct BrokenLink : FakePorts {
    using FakePorts::FakePorts;
    std::atomic<bool> broken{true};
    std::optional<link::LinkHandle> start_link(std::string url, link::TokenRequest t,
                                               rt::Sender<LinkEvent> ev) override {
      if (broken) throw std::runtime_error("no link today");
      return FakePorts::start_link(std::move(url), std::move(t), std::move(ev));
    }
  };
  auto ports = std::make_shared<BrokenLink>(fakes);
  auto& broken = ports->broken;
  loop = rt::spawn(run_main_loop(config_copy(), ports, fakes.capture()));
  send(turn::input::Press{});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("starting the link: no link today")));
  sync();
  EXPECT_TRUE(logs.contains("starting the link: no link today"));
  EXPECT_EQ(fakes.captures_started, 1);  // the rest of the step ran
  EXPECT_EQ(fakes.capture_had_link, std::vector<bool>{false});
  EXPECT_EQ(fakes.captures_stopped, 1);  // the failure ended the capture
  EXPECT_FALSE(state.listen_switch->listening.load());
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(count("ulo:line", line_json("starting the link: no link today")), 1u);
  ASSERT_TRUE(app->wait_capture("stream failed"));
  EXPECT_EQ(app->captured().size(), 1u);

  // The next press gets a working link.
  broken = false;
  send(turn::input::Press{});
  sync();
  ASSERT_EQ(fakes.link_count(), 1u);
  EXPECT_TRUE(state.listen_switch->listening.load());
}

// Every call of the loop outside the effects costs at most that one action: the loop goes on
// taking keys, commands and link messages.
TEST_F(LoopTest, AThrowOutsideTheEffectsCostsOnlyThatAction) {
  struct Throwing : FakePorts {
    using FakePorts::FakePorts;
    void start_typing(App, rt::Receiver<std::string>) override { throw std::runtime_error("no typing thread"); }
    void sign_in(App) override {
      ++f.sign_ins;
      throw std::runtime_error("no browser");
    }
  };
  loop = rt::spawn(run_main_loop(config_copy(), std::make_shared<Throwing>(fakes), fakes.capture()));
  sync();  // the typing thread did not start; the loop runs
  EXPECT_TRUE(logs.contains("starting the typing thread failed: no typing thread"));

  // The listen key without a session: the sign-in throws.
  state.token_watch.set(std::nullopt);
  send(turn::input::Press{});
  sync();
  EXPECT_EQ(fakes.sign_ins, 1);
  EXPECT_TRUE(logs.contains("starting the sign-in failed: no browser"));
  state.token_watch.set(std::string("tok"));

  // The gate keys cannot be registered: the step's effects still run.
  app->fail_on("register_shortcut");
  send(turn::input::Pending{"Mail"});
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("needs-you")));
  sync();
  EXPECT_TRUE(logs.contains("updating the gate keys failed: fault injected in register_shortcut"));
  app->heal("register_shortcut");

  // Leaving the gate while editing: unfocusing throws.
  app->fail_on("set_focusable");
  state.gate_keys->editing = true;
  send(turn::input::Pending{std::nullopt});
  sync();
  EXPECT_TRUE(logs.contains("unfocusing the round window failed"));
  app->heal("set_focusable");

  // The feedback return cannot tell the page.
  state.mode.set(turn::Mode::feedback(turn::Mode::dictate()));
  app->fail_on("emit:ulo:mode");
  send(turn::input::Press{});
  sync();
  link_event(0, {LinkEvent::Finished{}});
  ASSERT_TRUE(logs.wait_for("the feedback return failed"));
  EXPECT_TRUE(state.mode.get() == turn::Mode::dictate());
  app->heal("emit:ulo:mode");
  sync();

  // The restart throws.
  app->fail_on("restart");
  restart_pending->store(true);
  send(turn::input::Timeout{});
  sync();
  EXPECT_TRUE(logs.contains("the restart failed"));
  restart_pending->store(false);

  // After all that the loop still turns.
  send(turn::input::Press{});
  sync();
  EXPECT_EQ(fakes.link_count(), 2u);
  EXPECT_TRUE(state.listen_switch->listening.load());
}

// Looking up the failure's kind (or reporting it) throws: the turn still gets its `Failed`.
TEST_F(LoopTest, CaptureFailureReachesTheTurnWhenItsReportThrows) {
  fakes.capture_error = "no input device";
  struct NoKind : FakeCapture {
    using FakeCapture::FakeCapture;
    std::string audio_error_kind(const ulo::Error&) override { throw std::runtime_error("no kind"); }
  };
  loop = rt::spawn(run_main_loop(config_copy(), fakes.ports(), std::make_shared<NoKind>(fakes)));
  send(turn::input::Press{});
  ASSERT_TRUE(app->wait_event("ulo:line", line_json("microphone: opening the input stream")));
  sync();
  EXPECT_FALSE(busy->load());
  EXPECT_TRUE(logs.contains("reporting the microphone failure failed: no kind"));
}

TEST_F(LoopTest, BridgePassesTasksAndLinesAndDropsFiles) {
  start();
  send(turn::input::Press{});
  sync();
  link_event(0, {LinkEvent::Task{true, false, ""}});
  link_event(0, {LinkEvent::Task{false, true, "Waiting for you"}});
  link_event(0, {LinkEvent::Lines{{nlohmann::json::parse(R"({"b":1,"a":2})")}}});
  link_event(0, {LinkEvent::File{"x.txt", {1}}});
  link_event(0, {LinkEvent::Meeting{"m1"}});
  link_event(0, {LinkEvent::Endpoint{}});
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("thinking")));
  EXPECT_EQ(names(), (std::vector<std::string>{
                         R"(ulo:state {"state":"listening"})",
                         R"(ulo:line {"text":""})",
                         R"(ulo:task {"running":true})",
                         R"(ulo:task {"running":false,"line":"Waiting for you"})",
                         R"(ulo:lines [{"a":2,"b":1}])",
                         R"(ulo:state {"state":"thinking"})",
                     }));
}

}  // namespace

// The server's texts can be megabytes; a line of the log never carries one whole.
TEST_F(LoopTest, LongServerTextsAreLoggedByTheirLength) {
  start();
  send(turn::input::Press{});
  sync();
  send(turn::input::Press{});
  ASSERT_TRUE(app->wait_event("ulo:state", state_json("thinking")));
  const std::string reply(1024 * 1024, 'r');
  link_event(0, {LinkEvent::Reply{reply}});
  ASSERT_TRUE(logs.wait_for("effect Panel(Reply(1048576 chars))"));
  sync();
  for (auto& l : logs.lines()) EXPECT_LE(l.message.size(), 200u) << l.message.substr(0, 200);
}

TEST(EffectLogLine, ShortTextsAsTheyAreLongOnesByLength) {
  namespace effect = turn::effect;
  namespace signal = turn::signal;
  const std::string s80(80, 'a'), s81(81, 'b');
  struct Case {
    turn::TurnEffect effect;
    std::string want;
  };
  const Case cases[] = {
      {effect::OpenStream{}, "effect OpenStream"},
      {effect::Answer{true}, "effect Answer(true)"},
      {effect::Insert{"typed"}, "effect Insert(5 chars)"},
      {effect::Line{s80}, "effect Line(\"" + s80 + "\")"},
      {effect::Line{s81}, "effect Line(81 chars)"},
      {effect::Draft{"Dear Ana"}, "effect Draft(\"Dear Ana\")"},
      {effect::Draft{s81}, "effect Draft(81 chars)"},
      {effect::Panel{signal::Reply{"Hi \"you\""}}, "effect Panel(Reply(\"Hi \\\"you\\\"\"))"},
      {effect::Panel{signal::Reply{s80}}, "effect Panel(Reply(\"" + s80 + "\"))"},
      {effect::Panel{signal::Reply{s81}}, "effect Panel(Reply(81 chars))"},
      {effect::Panel{signal::Acting{s81}}, "effect Panel(Acting(81 chars))"},
      {effect::Panel{signal::Needs{s81}}, "effect Panel(Needs(81 chars))"},
      {effect::Panel{signal::GateDone{}}, "effect Panel(GateDone)"},
  };
  for (const auto& c : cases) EXPECT_EQ(effect_log_line(c.effect), c.want);
}
