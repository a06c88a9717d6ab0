// The turn machine as one table: every state against every event, with the next state and the
// exact effects in order; then the modes, the feedback rules and the log text forms.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/turn/turn.hpp"

namespace {

using namespace ulo_lib::turn;
using Effects = std::vector<TurnEffect>;
using P = Presence;

struct Row {
  std::string what;
  TurnState from;
  TurnEvent event;
  std::optional<TurnState> to;  // none: unchanged
  Effects effects;
};

// States as the rows use them.
const TurnState kIdle = st::Idle{};
const TurnState kListening = st::Listening{"one ", "tw"};
const TurnState kThinking = st::Thinking{"heard "};
const TurnState kSpeaking = st::Speaking{"Hi", false, false};
const TurnState kSpeakingAudio = st::Speaking{"Hi", true, false};
const TurnState kSpeakingDone = st::Speaking{"Hi", true, true};
const TurnState kNeeds = st::Needs{"Send it?", std::nullopt, false, false};
const TurnState kNeedsAudio = st::Needs{"Send it?", std::nullopt, true, false};
const TurnState kNeedsDone = st::Needs{"Send it?", std::nullopt, true, true};
const TurnState kNeedsTold = st::Needs{"Send it?", std::string("told "), false, false};
const TurnState kWaiting = st::Waiting{"Mail to Ana"};

// One event of every kind (Pending and GateKeyPressed in both forms).
std::vector<TurnEvent> all_events() {
  return {ev::Press{},
          ev::Endpoint{},
          ev::Transcript{"two ", "thr"},
          ev::Reply{" more"},
          ev::Told{"told"},
          ev::AudioStarted{},
          ev::Acting{"searching"},
          ev::Insert{"ins"},
          ev::Draft{"dr"},
          ev::Needs{"need?"},
          ev::Pending{"line"},
          ev::Pending{std::nullopt},
          ev::GateKeyPressed{true},
          ev::GateKeyPressed{false},
          ev::Finished{},
          ev::PlaybackDone{},
          ev::Timeout{},
          ev::Reconnecting{"rec"},
          ev::Reconnected{},
          ev::Failed{"boom"}};
}

Effects start_list() {
  return {fx::OpenStream{}, fx::SendContext{}, fx::StartCapture{}, fx::Ulo{P::Listening}, fx::Line{""}};
}
Effects restart_list() {
  Effects e{fx::StopAudio{}, fx::CloseStream{}};
  for (auto& x : start_list()) e.push_back(x);
  return e;
}
Effects failed_list(const std::string& t) {
  return {fx::StopCapture{}, fx::StopAudio{}, fx::CloseStream{}, fx::Ulo{P::Idle}, fx::Line{t}, fx::AskPending{}};
}

// Events that do nothing in a state: each becomes a row expecting the state unchanged, no effect.
void noop(std::vector<Row>& rows, const std::string& name, const TurnState& s, std::vector<TurnEvent> events) {
  for (auto& e : events)
    rows.push_back({name + " ignores " + std::string(event_name(e)), s, std::move(e), std::nullopt, {}});
}

std::vector<Row> table() {
  std::vector<Row> r;
  // Idle
  r.push_back({"idle press", kIdle, ev::Press{}, st::Listening{"", ""}, start_list()});
  r.push_back({"idle told",
               kIdle,
               ev::Told{"told"},
               st::Speaking{"told", false, false},
               {fx::BeginTold{}, fx::Ulo{P::Speaking}, fx::Line{"told"}, fx::Panel{sig::Reply{"told"}}}});
  r.push_back({"idle draft", kIdle, ev::Draft{"dr"}, std::nullopt, {fx::Draft{"dr"}}});
  r.push_back({"idle pending line",
               kIdle,
               ev::Pending{"line"},
               st::Waiting{"line"},
               {fx::Ulo{P::NeedsYou}, fx::Line{"line"}, fx::Panel{sig::Needs{"line"}}}});
  r.push_back({"idle timeout", kIdle, ev::Timeout{}, std::nullopt, {fx::Ulo{P::Idle}, fx::Line{""}}});
  noop(r, "idle", kIdle,
       {ev::Endpoint{}, ev::Transcript{"two ", "thr"}, ev::Reply{" more"}, ev::AudioStarted{}, ev::Acting{"searching"},
        ev::Insert{"ins"}, ev::Needs{"need?"}, ev::Pending{std::nullopt}, ev::GateKeyPressed{true},
        ev::GateKeyPressed{false}, ev::Finished{}, ev::PlaybackDone{}, ev::Reconnecting{"rec"}, ev::Reconnected{},
        ev::Failed{"boom"}});

  // Listening
  r.push_back({"listening press",
               kListening,
               ev::Press{},
               st::Thinking{"one "},
               {fx::StopCapture{}, fx::EndStream{}, fx::Ulo{P::Thinking}}});
  r.push_back({"listening endpoint",
               kListening,
               ev::Endpoint{},
               st::Thinking{"one "},
               {fx::StopCapture{}, fx::Ulo{P::Thinking}}});
  r.push_back({"listening transcript",
               kListening,
               ev::Transcript{"two ", "thr"},
               st::Listening{"one two ", "thr"},
               {fx::Line{"one two thr"}}});
  r.push_back({"listening insert", kListening, ev::Insert{"ins"}, std::nullopt, {fx::Insert{"ins"}}});
  r.push_back({"listening draft", kListening, ev::Draft{"dr"}, std::nullopt, {fx::Draft{"dr"}}});
  r.push_back({"listening finished",
               kListening,
               ev::Finished{},
               kIdle,
               {fx::StopCapture{}, fx::CloseStream{}, fx::Ulo{P::Idle}, fx::Line{""}, fx::AskPending{}}});
  r.push_back({"listening reconnecting",
               kListening,
               ev::Reconnecting{"rec"},
               std::nullopt,
               {fx::Ulo{P::Thinking}, fx::Line{"rec"}}});
  r.push_back(
      {"listening reconnected", kListening, ev::Reconnected{}, std::nullopt, {fx::Ulo{P::Listening}, fx::Line{""}}});
  r.push_back({"listening failed", kListening, ev::Failed{"boom"}, kIdle, failed_list("boom")});
  noop(r, "listening", kListening,
       {ev::Reply{" more"}, ev::Told{"told"}, ev::AudioStarted{}, ev::Acting{"searching"}, ev::Needs{"need?"},
        ev::Pending{"line"}, ev::Pending{std::nullopt}, ev::GateKeyPressed{true}, ev::GateKeyPressed{false},
        ev::PlaybackDone{}, ev::Timeout{}});

  // Thinking
  r.push_back({"thinking press", kThinking, ev::Press{}, st::Listening{"", ""}, restart_list()});
  r.push_back({"thinking transcript",
               kThinking,
               ev::Transcript{"two ", "thr"},
               st::Thinking{"heard two "},
               {fx::Line{"heard two "}}});
  r.push_back({"thinking reply",
               kThinking,
               ev::Reply{" more"},
               st::Speaking{" more", false, false},
               {fx::Ulo{P::Speaking}, fx::Line{" more"}, fx::Panel{sig::Reply{" more"}}}});
  r.push_back({"thinking audio", kThinking, ev::AudioStarted{}, st::Speaking{"", true, false}, {fx::Ulo{P::Speaking}}});
  r.push_back({"thinking acting",
               kThinking,
               ev::Acting{"searching"},
               std::nullopt,
               {fx::Ulo{P::Acting}, fx::Line{"searching"}, fx::Panel{sig::Acting{"searching"}}}});
  r.push_back({"thinking insert", kThinking, ev::Insert{"ins"}, std::nullopt, {fx::Insert{"ins"}}});
  r.push_back({"thinking draft", kThinking, ev::Draft{"dr"}, std::nullopt, {fx::Draft{"dr"}}});
  r.push_back({"thinking needs",
               kThinking,
               ev::Needs{"need?"},
               st::Needs{"need?", std::nullopt, false, false},
               {fx::Ulo{P::NeedsYou}, fx::Line{"need?"}, fx::Panel{sig::Needs{"need?"}}}});
  r.push_back({"thinking finished",
               kThinking,
               ev::Finished{},
               kIdle,
               {fx::CloseStream{}, fx::Ulo{P::Idle}, fx::Line{""}, fx::AskPending{}}});
  r.push_back({"thinking reconnecting", kThinking, ev::Reconnecting{"rec"}, std::nullopt, {fx::Line{"rec"}}});
  r.push_back({"thinking failed", kThinking, ev::Failed{"boom"}, kIdle, failed_list("boom")});
  noop(r, "thinking", kThinking,
       {ev::Endpoint{}, ev::Told{"told"}, ev::Pending{"line"}, ev::Pending{std::nullopt}, ev::GateKeyPressed{true},
        ev::GateKeyPressed{false}, ev::PlaybackDone{}, ev::Timeout{}, ev::Reconnected{}});

  // Speaking
  r.push_back({"speaking press", kSpeakingAudio, ev::Press{}, st::Listening{"", ""}, restart_list()});
  r.push_back({"speaking reply",
               kSpeakingAudio,
               ev::Reply{" more"},
               st::Speaking{"Hi more", true, false},
               {fx::Ulo{P::Speaking}, fx::Line{"Hi more"}, fx::Panel{sig::Reply{"Hi more"}}}});
  r.push_back({"speaking reply keeps finished",
               kSpeakingDone,
               ev::Reply{" more"},
               st::Speaking{"Hi more", true, true},
               {fx::Ulo{P::Speaking}, fx::Line{"Hi more"}, fx::Panel{sig::Reply{"Hi more"}}}});
  r.push_back({"speaking audio", kSpeaking, ev::AudioStarted{}, st::Speaking{"Hi", true, false}, {}});
  r.push_back({"speaking acting",
               kSpeaking,
               ev::Acting{"searching"},
               std::nullopt,
               {fx::Ulo{P::Acting}, fx::Line{"searching"}, fx::Panel{sig::Acting{"searching"}}}});
  r.push_back({"speaking insert", kSpeaking, ev::Insert{"ins"}, std::nullopt, {fx::Insert{"ins"}}});
  r.push_back({"speaking draft", kSpeaking, ev::Draft{"dr"}, std::nullopt, {fx::Draft{"dr"}}});
  r.push_back({"speaking needs keeps audio",
               kSpeakingAudio,
               ev::Needs{"need?"},
               st::Needs{"need?", std::nullopt, true, false},
               {fx::Ulo{P::NeedsYou}, fx::Line{"need?"}, fx::Panel{sig::Needs{"need?"}}}});
  r.push_back({"speaking needs clears finished",
               kSpeakingDone,
               ev::Needs{"need?"},
               st::Needs{"need?", std::nullopt, true, false},
               {fx::Ulo{P::NeedsYou}, fx::Line{"need?"}, fx::Panel{sig::Needs{"need?"}}}});
  r.push_back({"speaking finished with audio",
               kSpeakingAudio,
               ev::Finished{},
               kSpeakingDone,
               {fx::CloseStream{}, fx::EndAudio{}}});
  r.push_back({"speaking finished without audio",
               kSpeaking,
               ev::Finished{},
               kIdle,
               {fx::CloseStream{}, fx::Ulo{P::Idle}, fx::Line{"Hi"}, fx::AskPending{}}});
  r.push_back({"speaking playback done",
               kSpeakingDone,
               ev::PlaybackDone{},
               kIdle,
               {fx::Ulo{P::Idle}, fx::Line{"Hi"}, fx::AskPending{}}});
  r.push_back({"speaking playback before finished", kSpeakingAudio, ev::PlaybackDone{}, std::nullopt, {}});
  r.push_back({"speaking failed", kSpeaking, ev::Failed{"boom"}, kIdle, failed_list("boom")});
  noop(
      r, "speaking", kSpeakingAudio,
      {ev::Endpoint{}, ev::Transcript{"two ", "thr"}, ev::Told{"told"}, ev::Pending{"line"}, ev::Pending{std::nullopt},
       ev::GateKeyPressed{true}, ev::GateKeyPressed{false}, ev::Timeout{}, ev::Reconnecting{"rec"}, ev::Reconnected{}});

  // Needs
  r.push_back({"needs press", kNeeds, ev::Press{}, st::Listening{"", ""}, restart_list()});
  r.push_back({"needs reply with told",
               kNeedsTold,
               ev::Reply{" more"},
               st::Needs{"Send it?", std::string("told  more"), false, false},
               {fx::Panel{sig::Reply{"told  more"}}}});
  r.push_back({"needs reply without told", kNeeds, ev::Reply{" more"}, std::nullopt, {}});
  r.push_back({"needs audio", kNeeds, ev::AudioStarted{}, kNeedsAudio, {}});
  r.push_back({"needs insert", kNeeds, ev::Insert{"ins"}, std::nullopt, {fx::Insert{"ins"}}});
  r.push_back({"needs draft", kNeeds, ev::Draft{"dr"}, std::nullopt, {fx::Draft{"dr"}}});
  r.push_back(
      {"needs pending line",
       kNeedsTold,
       ev::Pending{"line"},
       st::Waiting{"line"},
       {fx::StopAudio{}, fx::CloseStream{}, fx::Ulo{P::NeedsYou}, fx::Line{"line"}, fx::Panel{sig::Needs{"line"}}}});
  r.push_back({"needs pending none",
               kNeeds,
               ev::Pending{std::nullopt},
               kIdle,
               {fx::StopAudio{}, fx::CloseStream{}, fx::Ulo{P::Idle}, fx::Line{""}, fx::Panel{sig::GateDone{}}}});
  r.push_back({"needs yes key", kNeeds, ev::GateKeyPressed{true}, std::nullopt, {fx::Answer{true}}});
  r.push_back({"needs no key", kNeeds, ev::GateKeyPressed{false}, std::nullopt, {fx::Answer{false}}});
  r.push_back(
      {"needs finished with audio", kNeedsAudio, ev::Finished{}, kNeedsDone, {fx::CloseStream{}, fx::EndAudio{}}});
  r.push_back(
      {"needs finished without audio", kNeedsTold, ev::Finished{}, st::Waiting{"Send it?"}, {fx::CloseStream{}}});
  r.push_back({"needs playback done", kNeedsDone, ev::PlaybackDone{}, st::Waiting{"Send it?"}, {}});
  r.push_back({"needs playback before finished", kNeedsAudio, ev::PlaybackDone{}, std::nullopt, {}});
  r.push_back({"needs failed", kNeeds, ev::Failed{"boom"}, kIdle, failed_list("boom")});
  noop(r, "needs", kNeedsTold,
       {ev::Endpoint{}, ev::Transcript{"two ", "thr"}, ev::Told{"told"}, ev::Acting{"searching"}, ev::Needs{"need?"},
        ev::PlaybackDone{}, ev::Timeout{}, ev::Reconnecting{"rec"}, ev::Reconnected{}});

  // Waiting
  r.push_back({"waiting press", kWaiting, ev::Press{}, st::Listening{"", ""}, start_list()});
  r.push_back({"waiting told",
               kWaiting,
               ev::Told{"told"},
               st::Needs{"Mail to Ana", std::string("told"), false, false},
               {fx::BeginTold{}, fx::Ulo{P::NeedsYou}, fx::Panel{sig::Reply{"told"}}}});
  r.push_back({"waiting draft", kWaiting, ev::Draft{"dr"}, std::nullopt, {fx::Draft{"dr"}}});
  r.push_back({"waiting pending line",
               kWaiting,
               ev::Pending{"line"},
               st::Waiting{"line"},
               {fx::Ulo{P::NeedsYou}, fx::Line{"line"}, fx::Panel{sig::Needs{"line"}}}});
  r.push_back({"waiting pending none",
               kWaiting,
               ev::Pending{std::nullopt},
               kIdle,
               {fx::Ulo{P::Idle}, fx::Line{""}, fx::Panel{sig::GateDone{}}}});
  r.push_back({"waiting yes key", kWaiting, ev::GateKeyPressed{true}, std::nullopt, {fx::Answer{true}}});
  r.push_back({"waiting no key", kWaiting, ev::GateKeyPressed{false}, std::nullopt, {fx::Answer{false}}});
  noop(r, "waiting", kWaiting,
       {ev::Endpoint{}, ev::Transcript{"two ", "thr"}, ev::Reply{" more"}, ev::AudioStarted{}, ev::Acting{"searching"},
        ev::Insert{"ins"}, ev::Needs{"need?"}, ev::Finished{}, ev::PlaybackDone{}, ev::Timeout{},
        ev::Reconnecting{"rec"}, ev::Reconnected{}, ev::Failed{"boom"}});
  return r;
}

std::string list_text(const Effects& fx) {
  std::string out = "[";
  for (std::size_t i = 0; i < fx.size(); ++i) out += (i ? ", " : "") + debug_text(fx[i]);
  return out + "]";
}

TEST(TurnTable, EveryStateAndEvent) {
  auto rows = table();
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    TurnState expected = row.to ? *row.to : row.from;
    auto step = turn_step(row.from, row.event);
    EXPECT_EQ(debug_text(step.state), debug_text(expected));
    EXPECT_TRUE(step.state == expected);
    EXPECT_EQ(list_text(step.effects), list_text(row.effects));
    EXPECT_TRUE(step.effects == row.effects);
  }
}

// The table answers all 18 events in all 6 states (both forms of Pending and of the gate key),
// so a state that forgot an event fails here rather than passing by omission.
TEST(TurnTable, CoversEveryPair) {
  std::set<std::pair<std::size_t, std::string>> seen;
  for (auto& row : table()) seen.insert({row.from.index(), debug_text(row.event)});
  for (std::size_t s = 0; s < std::variant_size_v<TurnState>; ++s)
    for (auto& e : all_events())
      EXPECT_TRUE(seen.count({s, debug_text(e)})) << "state " << s << " event " << debug_text(e);
}

TEST(TurnTable, StartListIsFixed) {
  EXPECT_EQ(list_text(start_effects()), "[OpenStream, SendContext, StartCapture, Ulo(Listening), Line(\"\")]");
}

// The walks that need more than one step.
TEST(TurnWalk, TranscriptThenPressKeepsHeard) {
  auto s = turn_step(st::Listening{"one ", ""}, ev::Transcript{"", "two"});
  EXPECT_TRUE(s.state == TurnState(st::Listening{"one ", "two"}));
  EXPECT_EQ(list_text(s.effects), "[Line(\"one two\")]");
  s = turn_step(std::move(s.state), ev::Press{});
  EXPECT_TRUE(s.state == TurnState(st::Thinking{"one "}));
  EXPECT_EQ(list_text(s.effects), "[StopCapture, EndStream, Ulo(Thinking)]");
}

TEST(TurnWalk, AudioThenReplyGivesReplyTextOnly) {
  auto s = turn_step(st::Thinking{"q"}, ev::AudioStarted{});
  s = turn_step(std::move(s.state), ev::Reply{"Hello"});
  EXPECT_TRUE(s.state == TurnState(st::Speaking{"Hello", true, false}));
  s = turn_step(std::move(s.state), ev::Reply{" there"});
  EXPECT_EQ(list_text(s.effects), "[Ulo(Speaking), Line(\"Hello there\"), Panel(Reply(\"Hello there\"))]");
  s = turn_step(std::move(s.state), ev::PlaybackDone{});  // before Finished: nothing
  EXPECT_TRUE(s.effects.empty());
  s = turn_step(std::move(s.state), ev::Finished{});
  EXPECT_EQ(list_text(s.effects), "[CloseStream, EndAudio]");
  s = turn_step(std::move(s.state), ev::PlaybackDone{});
  EXPECT_TRUE(is_idle(s.state));
  EXPECT_EQ(list_text(s.effects), "[Ulo(Idle), Line(\"Hello there\"), AskPending]");
}

TEST(TurnWalk, ToldFromWaitingKeepsTheGateLine) {
  auto s = turn_step(st::Waiting{"Mail"}, ev::Told{"a"});
  s = turn_step(std::move(s.state), ev::Reply{"b"});
  EXPECT_EQ(list_text(s.effects), "[Panel(Reply(\"ab\"))]");
  s = turn_step(std::move(s.state), ev::GateKeyPressed{true});
  EXPECT_EQ(list_text(s.effects), "[Answer(true)]");
  s = turn_step(std::move(s.state), ev::Finished{});
  EXPECT_TRUE(s.state == TurnState(st::Waiting{"Mail"}));
}

// ---------------------------------------------------------------------------------------------
// Modes

TEST(TurnMode, NamesAndQueries) {
  struct Case {
    Mode mode;
    std::string name, query;
  };
  std::vector<Case> cases = {
      {Mode::normal(), "normal", "mode=chat&endpoint=1"},
      {Mode::dictate(), "dictate", "mode=dictate&stream=1"},
      {Mode::record("a b&c"), "record", "mode=note&note=a b&c"},
      {Mode::meeting(), "meeting", "mode=meeting"},
      {Mode::feedback(Mode::dictate()), "feedback", "mode=feedback"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(mode_name(c.mode), c.name);
    EXPECT_EQ(mode_query(c.mode), c.query);
  }
}

TEST(TurnMode, CopyIsDeepAndEqualityLooksInside) {
  Mode a = Mode::feedback(Mode::record("n1"));
  Mode b = a;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.held(), b.held());  // its own allocation
  EXPECT_FALSE(Mode::record("n1") == Mode::record("n2"));
  EXPECT_FALSE(Mode::feedback(Mode::normal()) == Mode::feedback(Mode::dictate()));
  EXPECT_FALSE(Mode::normal() == Mode::meeting());
  Mode c;
  c = a;
  a = Mode::normal();
  EXPECT_EQ(debug_text(c), "Feedback(Record(\"n1\"))");
}

TEST(TurnMode, HeldModeAndFeedbackReturn) {
  EXPECT_FALSE(held_mode(Mode::feedback(Mode::normal())));
  auto h = held_mode(Mode::record("id-1"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(*h == Mode::feedback(Mode::record("id-1")));

  Mode fb = Mode::feedback(Mode::dictate());
  auto back = feedback_return(false, true, fb);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == Mode::dictate());
  EXPECT_FALSE(feedback_return(true, true, fb));    // Timeout in Idle
  EXPECT_FALSE(feedback_return(false, false, fb));  // still in a turn
  EXPECT_FALSE(feedback_return(true, false, fb));
  EXPECT_FALSE(feedback_return(false, true, Mode::dictate()));
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(TurnText, Forms) {
  EXPECT_EQ(debug_text(TurnEffect(fx::Ulo{P::NeedsYou})), "Ulo(NeedsYou)");
  EXPECT_EQ(debug_text(TurnEffect(fx::Panel{sig::GateDone{}})), "Panel(GateDone)");
  EXPECT_EQ(debug_text(TurnEffect(fx::Answer{true})), "Answer(true)");
  EXPECT_EQ(debug_text(TurnEffect(fx::OpenStream{})), "OpenStream");
  EXPECT_EQ(debug_text(TurnEffect(fx::AskPending{})), "AskPending");
  EXPECT_EQ(debug_text(TurnEffect(fx::Panel{sig::Reply{"say \"hi\""}})), R"(Panel(Reply("say \"hi\"")))");
  EXPECT_EQ(debug_text(TurnEffect(fx::Line{"a\\b\nc\x01"})), R"(Line("a\\b\nc\u{1}"))");
  EXPECT_EQ(debug_text(TurnEffect(fx::Draft{"grüße"})), "Draft(\"grüße\")");
  // C1 controls are controls as well: U+0085 (NEXT LINE) and U+009B (CSI) come out escaped.
  EXPECT_EQ(debug_text(TurnEffect(fx::Line{"a\u0085b\u009b\u00a0"})), "Line(\"a\\u{85}b\\u{9b}\u00a0\")");
  EXPECT_EQ(debug_text(Mode::feedback(Mode::dictate())), "Feedback(Dictate)");
  EXPECT_EQ(debug_text(Mode::record("9f1c")), "Record(\"9f1c\")");
  EXPECT_EQ(debug_text(Mode::meeting()), "Meeting");
  EXPECT_EQ(debug_text(Mode::normal()), "Normal");
  EXPECT_EQ(presence_name(P::NeedsYou), "needs-you");
  EXPECT_EQ(signal_kind(sig::GateDone{}), "gate-done");
}

}  // namespace
