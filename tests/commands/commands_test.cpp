// The command rows through the dispatcher: at-once bodies, task bodies answered once, and the gate
// commands against the loopback test server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "framework/bridge.hpp"
#include "lib/core/gate.hpp"
#include "lib/commands/commands.hpp"
#include "lib/commands/commands_args.hpp"
#include "runtime/log.hpp"
#include "support/core_loop.hpp"
#include "support/fake_app.hpp"
#include "support/test_server.hpp"

namespace fw = ulo::fw;
namespace rt = ulo::rt;
using namespace ulo_lib;
using ulo_test::Reply;

namespace {
// Collects the answers of calls; waits for a given number.
struct Answers {
  // Guards `got`, since a task body may answer from another thread than the one that waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  // Notifies while still holding the lock. The waiting side owns this object on its stack and may
  // destroy it as soon as `wait` returns; it cannot return before the lock is released, so the
  // condition variable still exists during the notify.
  void add(std::string s) {
    std::lock_guard l(m);
    got.push_back(std::move(s));
    cv.notify_all();
  }
  // Gives a copy of all answers so far, after `n` of them or after 30 seconds. On a timeout the
  // list is shorter than `n`, so callers check for empty before taking the first.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= n; });
    return got;
  }
};
// Turns an answer into one string that a test can compare: "ok " or "err " and then the JSON dump.
// Text therefore keeps its quotes, as in `err "Sign in first."`, and an answer without a value
// reads `ok null`. It does not own the Answers it writes to, which must outlive it.
struct Recorder : fw::Responder {
  Answers* a;
  explicit Recorder(Answers* x) : a(x) {}
  void resolve(nlohmann::json v) override { a->add("ok " + v.dump()); }
  void reject(nlohmann::json v) override { a->add("err " + v.dump()); }
};

constexpr const char* kAction =
    R"({"id":"a2","tool":"mail","target":"b@example.org","lang":"en","text":"Hi","subject":"","editable":true,"markdown":false,"sends":[],"line":"Mail to B"})";

// Each test gets its own server, state and queue. The test itself holds the receiving end of the
// main queue, so messages stay there until `drain` takes them, and nothing else empties it behind
// a test's back.
class Commands : public ::testing::Test {
protected:
  void SetUp() override {
    // Points the commands at the loopback server, whose port is known only once it exists. One
    // test sets this again after SetUp and expects the next call to use the new address.
    setenv("TOLVEX_SERVER", ("ws://127.0.0.1:" + std::to_string(srv.port())).c_str(), 1);
    auto [t, r] = rt::channel<turn::Msg>(kMainQueueRoom);
    state.msg_tx = t;
    rx = std::move(r);
    state.token_watch.set(std::string("tok"));
    fake = std::make_shared<ulo_test::FakeApp>(&state);
    app = fake;
    // Starts with an empty gate. The `clear` that follows keeps any events recorded by this step
    // out of what the tests count.
    gate::set_pending(*fake, std::nullopt);
    fake->clear();
    core.emplace(app);  // the commands that change the core values post them to the loop
  }
  void TearDown() override {
    // Ends the loop first, while the app and state it works on still exist.
    core.reset();
    unsetenv("TOLVEX_SERVER");
  }

  // Calls `name` with the payload text and gives its one answer.
  std::string call(std::string_view name, std::string_view payload = "{}") {
    // Makes every command look synchronous: at-once bodies have answered before the wait starts,
    // and task bodies are waited for. A name without a row gives "not served", and a row that
    // stays silent gives "no answer" after the timeout.
    Answers a;
    bool served = handle_invoke(app, fw::Invocation(std::string(name), nlohmann::json::parse(payload), false, "main",
                                                    "", std::make_unique<Recorder>(&a)));
    if (!served) return "not served";
    auto got = a.wait(1);
    return got.empty() ? "no answer" : got[0];
  }
  // The same from the whole text of a page's message, read as the framework reads it.
  std::string call_message(std::string_view message) {
    // Needed for cases that `call` cannot express: `call` parses the payload into a JSON object
    // first, which holds one value per name, so a member written twice would be lost before the
    // command saw it.
    auto m = fw::parse_bridge_message(message);
    if (!m) return "unreadable: " + m.error().message();
    Answers a;
    bool served = handle_invoke(app, fw::invocation_of(std::move(*m), "main", "", std::make_unique<Recorder>(&a)));
    if (!served) return "not served";
    auto got = a.wait(1);
    return got.empty() ? "no answer" : got[0];
  }
  // Takes what is queued now, in order, without waiting. A test that expects a message must know
  // that it was sent before this runs.
  std::vector<turn::Msg> drain() {
    std::vector<turn::Msg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& e : fake->events_named(name)) out.push_back(e.payload);
    return out;
  }

  ulo_test::TestServer srv;
  // Declared before `fake`, which keeps a pointer to it, so that it is destroyed after the
  // fixture's own reference to the fake.
  AppState state;
  std::shared_ptr<ulo_test::FakeApp> fake;
  App app;
  // Assigning an empty receiver here drops the old one and closes the queue, which is how a test
  // plays a main loop that has ended.
  MsgReceiver rx;
  ulo::log::Capture logs;
  // Optional because it needs the app, which exists only from SetUp on; declared last so that it
  // is also the first to be destroyed.
  std::optional<ulo_test::CoreLoop> core;
};
}  // namespace

// Case and trailing spaces count. The exact name at the end shows that the refusals came from the
// spelling and not from a fixture that serves nothing.
TEST_F(Commands, NamesMatchExactly) {
  for (auto name : {"Ulo_tap", "ulo_tap ", "ULO_TAP", "hotkeys", ""}) EXPECT_EQ(call(name), "not served") << name;
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(call("ulo_tap"), "ok null");
}

TEST_F(Commands, ShapesAreStoredOrRefusedWhole) {
  EXPECT_EQ(call("ulo_at", R"({"x":10,"y":20.5,"r":3,"extra":true})"), "ok null");
  auto s = state.sphere.get();
  EXPECT_EQ(s.x, 10);
  EXPECT_EQ(s.y, 20.5);
  EXPECT_EQ(s.radius, 3);
  // Here x and y could be read and only r is missing. The stored x must stay 10 and not become 1:
  // arguments are all read before anything is stored.
  EXPECT_EQ(call("ulo_at", R"({"x":1,"y":2})"), "err \"invalid args `r` for command `ulo_at`: missing field `r`\"");
  EXPECT_EQ(state.sphere.get().x, 10);
  // A height of 0 is a valid box and is stored, not refused.
  EXPECT_EQ(call("box_at", R"({"x":10,"y":10,"w":200,"h":0})"), "ok null");
  EXPECT_EQ(state.confirm_box.get().width, 200);
  EXPECT_EQ(call("bubbles_at", R"({"areas":[[1,2,3,4]]})"), "ok null");
  ASSERT_EQ(state.hit_areas.get().size(), 1u);
  // `rfind` with position 0 can match only at the start, so a result of 0 means that the answer
  // begins with "err ".
  EXPECT_EQ(call("bubbles_at", R"({"areas":[{"x":1,"y":2,"w":3}]})").rfind("err ", 0), 0u);
  EXPECT_EQ(state.hit_areas.get().size(), 1u);
  // An empty list is a value and not a missing argument: it clears the stored areas, where the
  // refused list above left them alone.
  EXPECT_EQ(call("bubbles_at", R"({"areas":[]})"), "ok null");
  EXPECT_TRUE(state.hit_areas.get().empty());
}

// The boxes' shadows ride along with "bubbles_at": read whole, and never a cause to refuse or
// change the areas; without a round window none is painted.
TEST_F(Commands, ShadowBoxesAreReadWholeAndNeverCostTheAreas) {
  // One box that reads, used three ways below: parsed alone, repeated nine times to pass the limit
  // on boxes, and sent once as a valid list.
  const std::string box = R"({"x":290.5,"y":145,"w":420,"h":71.5,"r":14,"shadows":[)"
                          R"({"x":0,"y":18,"blur":44,"spread":0,"color":[0,0,0,0.35]},)"
                          R"({"x":0,"y":2,"blur":6,"spread":0,"color":[24,16,48,0.2]}]})";
  auto read = read_box_shadow(nlohmann::json::parse(box));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read.value().x, 290.5);
  // The member `y` lands in `top`, and `bottom` stays unset. A box is placed from one edge or the
  // other, so both fields are optional and exactly one must be given.
  EXPECT_EQ(read.value().top, std::optional<double>(145));
  EXPECT_FALSE(read.value().bottom);
  EXPECT_EQ(read.value().height, 71.5);
  EXPECT_EQ(read.value().radius, 14);
  ASSERT_EQ(read.value().layers.size(), 2u);
  // Colour parts arrive as 0 to 255 and are stored as 0 to 1, so 24 becomes 24/255; the fourth
  // part, alpha, is already 0 to 1 and stays 0.2.
  EXPECT_EQ(read.value().layers[1], (ulo::fw::ShadowLayer{0, 2, 6, 0, 24 / 255.0, 16 / 255.0, 48 / 255.0, 0.2}));
  // A box at rest tells no opacity: its shadows show whole.
  EXPECT_EQ(read.value().opacity, 1);
  auto low = read_box_shadow(nlohmann::json::parse(R"({"x":0,"bottom":16,"w":10,"h":10,"r":0,"shadows":[]})"));
  ASSERT_TRUE(low);
  EXPECT_EQ(low.value().bottom, std::optional<double>(16));
  EXPECT_FALSE(low.value().top);
  // Both ends of the range are accepted. `to_string` writes six decimals, so 0.37 goes out as
  // 0.370000 and reads back as the same value.
  for (double opacity : {0.0, 0.37, 1.0}) {
    auto fading = read_box_shadow(
        nlohmann::json::parse(R"({"x":0,"y":1,"w":10,"h":10,"r":0,"opacity":)" + std::to_string(opacity) + R"(,"shadows":[]})"));
    ASSERT_TRUE(fading) << opacity;
    EXPECT_DOUBLE_EQ(fading.value().opacity, opacity);
  }

  const std::string layer = R"({"x":0,"y":1,"blur":4,"spread":0,"color":[0,0,0,0.5]})";
  // Builds a list of one box. `extra` is pasted directly before the "shadows" member, so it must
  // end in a comma unless it is empty.
  auto with = [](std::string extra, std::string shadows) {
    return R"([{"x":1,"w":10,"h":10,"r":2,)" + extra + R"("shadows":[)" + shadows + "]}]";
  };
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + box;
  nine += "]";
  // The rows start from values that would be accepted and break a rule, so a refusal points at
  // that rule. Five copies of a good layer fail for their number alone, and so do nine copies of
  // the good box.
  const std::pair<std::string, std::string> refused[] = {
      {"both a top and a bottom", with(R"("y":1,"bottom":2,)", layer)},
      {"neither", with("", layer)},
      {"a colour part past 255", with(R"("y":1,)", R"({"x":0,"y":1,"blur":4,"spread":0,"color":[256,0,0,0.5]})")},
      {"an alpha past 1", with(R"("y":1,)", R"({"x":0,"y":1,"blur":4,"spread":0,"color":[0,0,0,2]})")},
      {"three colour parts", with(R"("y":1,)", R"({"x":0,"y":1,"blur":4,"spread":0,"color":[0,0,0]})")},
      {"a blur below 0", with(R"("y":1,)", R"({"x":0,"y":1,"blur":-4,"spread":0,"color":[0,0,0,0.5]})")},
      {"a blur no window shows", with(R"("y":1,)", R"({"x":0,"y":1,"blur":5000,"spread":0,"color":[0,0,0,0.5]})")},
      {"no spread", with(R"("y":1,)", R"({"x":0,"y":1,"blur":4,"color":[0,0,0,0.5]})")},
      {"five shadows", with(R"("y":1,)", layer + "," + layer + "," + layer + "," + layer + "," + layer)},
      {"a box wider than a window", R"([{"x":1,"y":1,"w":100000,"h":10,"r":2,"shadows":[]}])"},
      {"a box of a negative height", R"([{"x":1,"y":1,"w":10,"h":-1,"r":2,"shadows":[]}])"},
      {"no shadows", R"([{"x":1,"y":1,"w":10,"h":10,"r":2}])"},
      {"an opacity past 1", with(R"("y":1,"opacity":1.5,)", layer)},
      {"an opacity below 0", with(R"("y":1,"opacity":-0.1,)", layer)},
      {"an opacity that is no number", with(R"("y":1,"opacity":"half",)", layer)},
      {"not a list", "{}"},
      {"nine boxes", nine},
  };
  for (const auto& [what, shadows] : refused) {
    // Declared before the invocation because the Recorder inside points to it; no answer is
    // expected, as only the reader runs here.
    Answers unused;
    fw::Invocation inv("bubbles_at", nlohmann::json::parse(R"({"areas":[],"shadows":)" + shadows + "}"), false,
                       "main", "", std::make_unique<Recorder>(&unused));
    // First the reader alone must refuse the list; then the same text goes through the command,
    // which must still answer ok. Together they show that the command drops unreadable shadows
    // instead of passing the refusal on.
    EXPECT_FALSE(arg_box_shadows(inv, "shadows")) << what;
    // The areas are stored as they are without shadows.
    EXPECT_EQ(call("bubbles_at", R"({"areas":[[5,6,7,8]],"shadows":)" + shadows + "}"), "ok null") << what;
    ASSERT_EQ(state.hit_areas.get().size(), 1u) << what;
    EXPECT_EQ(state.hit_areas.get()[0].x, 5) << what;
    EXPECT_EQ(state.hit_areas.get()[0].h, 8) << what;
    // Besides checking that an empty list still clears, this resets the areas between rows. Each
    // row stores the same values, so without it a row that stored nothing would pass on what the
    // row before had left.
    EXPECT_EQ(call("bubbles_at", R"({"areas":[],"shadows":)" + shadows + "}"), "ok null") << what;
    EXPECT_TRUE(state.hit_areas.get().empty()) << what;
  }
  EXPECT_EQ(call("bubbles_at", R"({"areas":[[1,2,3,4]],"shadows":[)" + box + "]}"), "ok null");
  ASSERT_EQ(state.hit_areas.get().size(), 1u);
  EXPECT_EQ(state.hit_areas.get()[0].w, 3);
  // Areas that do not read are refused whatever shadows come with them.
  EXPECT_EQ(call("bubbles_at", R"({"areas":[{"x":1}],"shadows":[)" + box + "]}").rfind("err ", 0), 0u);
  // Still the one area from the accepted call, so good shadows do not help areas that are missing
  // members.
  EXPECT_EQ(state.hit_areas.get().size(), 1u);
}

TEST_F(Commands, QueueSendsNeverWait) {
  EXPECT_EQ(call("playback_done", R"({"gen":1.5})").rfind("err ", 0), 0u);
  EXPECT_EQ(call("playback_done", R"({"gen":-1})").rfind("err ", 0), 0u);
  EXPECT_EQ(call("playback_done", R"({"gen":7})"), "ok null");
  // Exactly one message, carrying 7 as its generation: the two refused calls queued nothing.
  EXPECT_EQ(drain(), (std::vector<turn::Msg>{{7, turn::input::PlaybackDone{}}}));
  // A full queue drops further taps; every call still answers.
  for (std::size_t i = 0; i < kMainQueueRoom + 5; ++i) ASSERT_EQ(call("ulo_tap"), "ok null");
  // Nothing was drained during the loop, so the last five taps met a full queue. They were
  // answered like the others but left no message.
  EXPECT_EQ(drain().size(), kMainQueueRoom);
}

TEST_F(Commands, ModesDevAndToken) {
  // An unknown mode is answered ok and only logged, so the page does not learn of it from the
  // answer. "feedback" is a real mode, but it is reached through `feedback_click` and not by this
  // name.
  EXPECT_EQ(call("mode_set", R"({"mode":"Dictate"})"), "ok null");
  EXPECT_EQ(call("mode_set", R"({"mode":"feedback"})"), "ok null");
  EXPECT_TRUE(logs.contains("mode_set: unknown mode Dictate"));
  EXPECT_TRUE(logs.contains("mode_set: unknown mode feedback"));
  // Mode changes are posted to the core loop, so the loop has to finish its work first. Without
  // this the check for no events could pass merely because an event had not happened yet.
  ASSERT_TRUE(core->settle());
  EXPECT_TRUE(payloads("ulo:mode").empty());
  EXPECT_EQ(call("mode_set", R"({"mode":"record"})"), "ok null");
  ASSERT_TRUE(core->settle());
  auto first = state.mode.get();
  // Setting the mode that is already set is not skipped: it starts a new note, hence the different
  // note ids, and tells the page again.
  EXPECT_EQ(call("mode_set", R"({"mode":"record"})"), "ok null");
  ASSERT_TRUE(core->settle());
  auto second = state.mode.get();
  EXPECT_TRUE(first.is(turn::ModeKind::Record));
  EXPECT_NE(first.note_id(), second.note_id());
  EXPECT_EQ(payloads("ulo:mode"), (std::vector<std::string>{R"({"mode":"record"})", R"({"mode":"record"})"}));
  fake->clear();
  // Sends the current mode again without changing it. The events were cleared just before, so the
  // single one found is from this call.
  EXPECT_EQ(call("mode_now"), "ok null");
  EXPECT_EQ(payloads("ulo:mode"), std::vector<std::string>{R"({"mode":"record"})"});
  state.dev_mode->store(true);
  EXPECT_EQ(call("dev_now"), "ok null");
  EXPECT_EQ(payloads("ulo:dev"), std::vector<std::string>{R"({"dev":true})"});
  EXPECT_EQ(call("get_token"), "ok \"tok\"");
  // Being signed out is a normal answer, null, and not a refusal.
  state.token_watch.set(std::nullopt);
  EXPECT_EQ(call("get_token"), "ok null");
  // The level name "WARN" does not raise the line to a warning: it is logged as Info, with a
  // prefix that marks it as coming from the page.
  EXPECT_EQ(call("js_log", R"({"level":"WARN","message":"x"})"), "ok null");
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "[webview] x");
  EXPECT_EQ(lines.back().level, ulo::log::Level::Info);
}

TEST_F(Commands, GateEditOutcomes) {
  struct Case {
    std::vector<Reply> replies;  // the POST, then any re-fetch
    std::string answer;
  };
  // A 200 counts as success only if its body can be read: "{" gets the same answer as a 500. The
  // statuses 400, 409 and 422 each have their own text for the user.
  std::vector<Case> cases = {
      {{Reply::json(200, std::string(R"({"next":)") + kAction + "}")}, "ok null"},
      {{Reply::json(200, R"({"reply":"r"})")}, "ok null"},
      {{Reply::json(200, "{")}, "err \"The server could not take the edit. Try again.\""},
      {{Reply::empty(400)}, "err \"The message cannot be empty.\""},
      {{Reply::empty(409)}, "err \"Nothing is waiting any more: it was answered or it expired.\""},
      {{Reply::empty(422)}, "err \"This cannot be edited here.\""},
      {{Reply::empty(500)}, "err \"The server could not take the edit. Try again.\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The cases share one server, app and queue. Clearing all three lets `reqs[0]` and the drained
    // messages below belong to this case alone; an earlier case may have queued something.
    srv.clear_requests();
    fake->clear();
    drain();
    srv.route("POST", "/pending", c.replies[0]);
    srv.route("GET", "/pending", Reply::empty(204));
    EXPECT_EQ(
        call("gate_edit", R"({"edits":[{"index":0,"text":"new","subject":""},{"index":1,"text":"b","subject":"s"}]})"),
        c.answer);
    auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The body is not the payload copied through. The first edit came with an empty subject and
    // goes out without that member; the second keeps "s". Members are in alphabetical order, so
    // subject stands before text.
    EXPECT_EQ(reqs[0].body,
              R"({"answer":"edit","edits":[{"index":0,"text":"new"},{"index":1,"subject":"s","text":"b"}]})");
    if (c.replies[0].status == 409) {
      // The re-fetch ran before the page heard the refusal.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].method, "GET");
      // The 204 to the re-fetch means that nothing is pending, and it reaches the main loop as a
      // Pending message without an action. It is already queued when the call answers, so no wait
      // is needed.
      EXPECT_EQ(drain(), (std::vector<turn::Msg>{{std::nullopt, turn::input::Pending{std::nullopt}}}));
    }
  }
  // No session: nothing is sent.
  srv.clear_requests();
  state.token_watch.set(std::nullopt);
  EXPECT_EQ(call("gate_edit", R"({"edits":[]})"), "err \"Sign in first.\"");
  // The session is checked before any connection is made, so the user is told to sign in and the
  // server hears nothing.
  EXPECT_EQ(srv.request_count(), 0u);
  // A missing argument is refused from the task, and still answered.
  EXPECT_EQ(call("gate_edit", "{}"), "err \"invalid args `edits` for command `gate_edit`: missing field `edits`\"");
}

TEST_F(Commands, GateEditFromThePagesMessageRefusesAMemberNamedTwice) {
  srv.route("POST", "/pending", Reply::json(200, R"({"reply":"r"})"));
  srv.route("GET", "/pending", Reply::empty(204));
  // Pastes the arguments in as text and never parses them, so repeated members reach the
  // framework's reader as written.
  auto message = [](std::string_view args) {
    return R"({"n":"x","k":"invoke","c":"gate_edit","a":)" + std::string(args) + R"(,"r":false,"i":0})";
  };
  struct Case {
    const char* args;
    const char* answer;
    const char* sent;  // the edit request's body; empty: nothing sent
  };
  // Only a member that an edit knows may not be repeated; "other" is unknown, is ignored, and may
  // appear twice. The fourth row holds a bad first list and a good second one under the same name:
  // the second replaces the first before edits are read, so its duplicate does no harm.
  const Case cases[] = {
      {R"({"edits":[{"index":0,"text":"a","text":"b"}]})",
       "err \"invalid args `edits` for command `gate_edit`: duplicate field `text`\"", ""},
      {R"({"edits":[{"index":0,"text":"a","subject":"s","index":1}]})",
       "err \"invalid args `edits` for command `gate_edit`: duplicate field `index`\"", ""},
      {R"({"edits":[{"index":0,"text":"a","other":1,"other":2}]})", "ok null",
       R"({"answer":"edit","edits":[{"index":0,"text":"a"}]})"},
      // Of two arguments of one name the last counts, for records as for the rest.
      {R"({"edits":[{"index":0,"text":"a","text":"b"}],"edits":[{"index":1,"text":"c"}]})", "ok null",
       R"({"answer":"edit","edits":[{"index":1,"text":"c"}]})"},
      {R"({"edits":[{"index":0}]})", "err \"invalid args `edits` for command `gate_edit`: missing field `text`\"", ""},
      // No list at all is refused as a list that does not read is; so is a payload that is no object.
      {R"({})", "err \"invalid args `edits` for command `gate_edit`: missing field `edits`\"", ""},
      {R"([{"edits":[]}])", "err \"invalid args `edits` for command `gate_edit`: missing field `edits`\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    srv.clear_requests();
    EXPECT_EQ(call_message(message(c.args)), c.answer);
    auto reqs = srv.requests();
    // A refused edit must stop before the network, so there is no request at all, not even a GET.
    if (std::string_view(c.sent).empty()) {
      EXPECT_EQ(reqs.size(), 0u);
    } else {
      ASSERT_GE(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.sent);
    }
  }
}

TEST_F(Commands, GateEditCannotReachTheServer) {
  // Starts a server only to learn a port and then removes it, so that nothing should be listening
  // there when the command connects.
  ulo_test::TestServer* gone = new ulo_test::TestServer;
  auto port = gone->port();
  delete gone;
  setenv("TOLVEX_SERVER", ("ws://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  EXPECT_EQ(call("gate_edit", R"({"edits":[]})"), "err \"Could not reach the server. Try again.\"");
}

TEST_F(Commands, GateClickSignedOutPostsNothing) {
  // The click is still answered ok when signed out, since the page has nothing to do about it; the
  // two log lines are the only trace that the answer went nowhere.
  state.token_watch.set(std::nullopt);
  EXPECT_EQ(call("gate_click", R"({"send":true})"), "ok null");
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_TRUE(logs.contains("gate answer send by a click on Yes"));
  EXPECT_TRUE(logs.contains("answering the gate without a session"));
  // Null does not count as false: taking it so would turn an unreadable click into a cancel.
  EXPECT_EQ(call("gate_click", R"({"send":null})").rfind("err ", 0), 0u);
}

TEST_F(Commands, GateClickPostsTheAnswer) {
  // An answer names the action it answers: the gate holds one first.
  ulo_lib::gate::set_pending(
      *app,
      *ulo_lib::read_pending_action(
          R"({"id":"a1","tool":"mail","target":"ana@example.org","lang":"en","text":"Hi","subject":"","editable":true,"markdown":false,"sends":[],"line":"Mail to Ana"})"));
  srv.route("POST", "/pending", Reply::json(200, R"({"reply":"done"})"));
  EXPECT_EQ(call("gate_click", R"({"send":false})"), "ok null");
  // Checked without waiting, so this relies on the command answering only after its request has
  // reached the server.
  ASSERT_GE(srv.request_count(), 1u);
  // False becomes "cancel". The id is not in the page's payload; it comes from the action that the
  // gate holds.
  EXPECT_EQ(srv.requests()[0].body, R"({"answer":"cancel","id":"a1","via":""})");
  EXPECT_TRUE(logs.contains("gate answer cancel by a click on No"));
}

TEST_F(Commands, GateEditingAndFeedback) {
  EXPECT_EQ(call("gate_editing", R"({"on":true})"), "ok null");
  EXPECT_TRUE(state.gate_keys->editing.load());
  EXPECT_EQ(call("gate_editing", R"({"on":false})"), "ok null");
  EXPECT_FALSE(state.gate_keys->editing.load());
  // Each call also changes whether the window can take focus, on while editing and off afterwards,
  // and the fake keeps these in order.
  EXPECT_EQ(fake->focusable_calls(), (std::vector<bool>{true, false}));

  EXPECT_EQ(call("feedback_click"), "ok null");
  // Read straight after the answer, with no `settle`: unlike `mode_set`, this command has changed
  // the mode by the time it answers.
  EXPECT_TRUE(state.mode.get().is(turn::ModeKind::Feedback));
  EXPECT_TRUE(logs.contains("mode feedback (held Normal)"));
  EXPECT_EQ(payloads("ulo:mode"), std::vector<std::string>{R"({"mode":"feedback"})"});
  EXPECT_EQ(call("feedback_click"), "ok null");
  EXPECT_TRUE(logs.contains("feedback clicked again; re-pressing"));
  // One message per click: the second click leaves the mode as it is but still presses again.
  EXPECT_EQ(drain().size(), 2u);
  rx = MsgReceiver();  // the main loop is gone
  // A closed queue is told to the page as an error, whereas a tap that meets a full queue is
  // dropped with an ok.
  EXPECT_EQ(call("feedback_click"), "err \"the ulo's runtime is gone\"");
}

// The arguments a row declares (which the page's map is written from) are the ones its body
// reads, in that order: with the earlier ones given, each required one is refused by its key.
TEST_F(Commands, EveryRowReadsTheArgumentsItDeclaresInOrder) {
  // Gives a value that the reader of each kind accepts, so that arguments already given cannot be
  // the reason for a refusal and the next missing key must be the one named.
  auto sample = [](ArgKind k) -> nlohmann::json {
    switch (k) {
      case ArgKind::text: return "info";
      case ArgKind::number:
      case ArgKind::unsigned_int:
      case ArgKind::integer: return 1;
      case ArgKind::flag: return true;
      case ArgKind::optional_text: return nullptr;
      case ArgKind::page: return "live";
      case ArgKind::action: return "listen";
      case ArgKind::areas:
      case ArgKind::draft_edits: return nlohmann::json::array();
    }
    return nullptr;
  };
  // For a row that declares x, y and r, the calls carry {}, then x, then x and y, and must be
  // refused for x, y and r in turn. A body that read r before y would name r in the second call
  // and fail here.
  for (const auto& c : command_table()) {
    nlohmann::json given = nlohmann::json::object();
    for (const auto& a : c.args) {
      if (a.kind != ArgKind::optional_text) {
        EXPECT_EQ(call(c.name, given.dump()),
                  "err \"invalid args `" + std::string(a.key) + "` for command `" + std::string(c.name) +
                      "`: missing field `" + std::string(a.key) + "`\"")
            << c.name << " " << a.key;
      }
      // Added after the check, so the key is missing for its own call and present for those after
      // it. Optional text is added as well, though its absence is not tested.
      given[std::string(a.key)] = sample(a.kind);
    }
  }
  // Each call above lacked a required argument, so no body may have got as far as queueing a
  // message.
  EXPECT_TRUE(drain().empty());
}
