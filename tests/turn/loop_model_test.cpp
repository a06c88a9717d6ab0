// The main loop's rules as one table: the model and the event, with or without a session, give
// the next model and the loop's effects in order; then the mode changes of the keys, the page and
// the feedback ball.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/turn/loop_model.hpp"
#include "support/effects_text.hpp"

namespace {

using namespace ulo_lib::turn;
using ulo_test::effects_text;
using Effects = std::vector<LoopEffect>;
using P = Presence;

// The loop passes the turn's effects on inside its own effect type. This wrapper keeps the
// expected lists readable where the two kinds are mixed.
LoopEffect T(TurnEffect e) { return lfx::Turn{std::move(e)}; }

// The flags published after a step into a state that is not at the gate, and into one that is.
Effects off_gate(bool busy, bool listening) {
  // Fits only steps into Listening, where nothing stands between PublishTurn and PublishGate.
  // Steps into Idle put TakeRelisten there and steps into Speaking put ClearRelisten, so those
  // rows spell the list out.
  return {lfx::PublishTurn{busy, listening}, lfx::PublishGate{false}, lfx::LeaveGate{}, lfx::ApplyGateKeys{}};
}

// Joins the parts in the order given, which matters because the lists are compared item by item.
// The elements of an initializer_list are const, so they are copied.
Effects concat(std::initializer_list<Effects> parts) {
  Effects out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Derives the flags from the state, so every row also demands that the step keeps them in line
// with it. Needs gives busy and at_gate; Waiting gives at_gate without busy; Listening gives busy
// and listening; Idle gives none of the three.
LoopModel model_of(TurnState s, std::uint64_t told = 0) {
  LoopModel m;
  m.busy = !is_idle(s) && !is_waiting(s);
  m.listening = is_listening(s);
  m.at_gate = is_needs(s) || is_waiting(s);
  // Moved only after the three lines above have read s.
  m.turn = std::move(s);
  // Counts told replies. The row that starts at 4 ends at 5, and the one in Listening goes from 0
  // to 1 although the turn itself ignores the reply.
  m.told = told;
  return m;
}

struct Row {
  std::string what;
  LoopModel from;
  TurnEvent event;
  // Passed to loop_step as it is. In the table its absence holds back a Press, which leaves the
  // model unchanged and asks to sign in, while a Told event still steps.
  bool session;
  LoopModel to;
  Effects effects;
};

const TurnState kIdle = st::Idle{};
const TurnState kThinking = st::Thinking{"heard "};
// The two flags are audio started and stream finished. With both false, Reply " there" only
// lengthens the text to "Hi there".
const TurnState kSpeaking = st::Speaking{"Hi", false, false};
// With no audio started, Finished takes this state straight to Waiting{"Send it?"}, since there is
// no playback to wait for.
const TurnState kNeeds = st::Needs{"Send it?", std::nullopt, false, false};
// At the gate but not busy, so a Pending event without a line is enough to bring the loop back to
// Idle.
const TurnState kWaiting = st::Waiting{"Mail to Ana"};

// Wraps the library's own start list, so the row using it checks where the list stands among the
// loop's effects. Its contents are fixed by the turn machine's tests.
Effects start_listening() {
  Effects out;
  for (auto& e : start_effects()) out.push_back(T(std::move(e)));
  return out;
}

TEST(LoopModel, EveryRuleAroundTheTurnsStep) {
  // A step lists its effects in one order: PublishTurn, the relisten effect, ShowBox on entering
  // Needs, PublishGate, LeaveGate when off the gate, ApplyGateKeys, the turn's own effects, then
  // the closing ones. GiveBackMemory and FeedbackReturn need an arrival at Idle from another
  // state; a Timeout from Idle to Idle gets RestartIfPending alone.
  const std::vector<Row> rows = {
      {"the listen key without a session at idle asks to sign in and arms the line timer", model_of(kIdle),
       ev::Press{}, false, model_of(kIdle), {lfx::AskSignIn{}, lfx::StartSignIn{}, lfx::ArmLineTimer{}}},
      {"the listen key without a session mid-turn leaves the turn and its caption alone", model_of(kSpeaking),
       ev::Press{}, false, model_of(kSpeaking), {lfx::AskSignIn{}, lfx::StartSignIn{}}},
      {"the listen key with a session starts a turn: busy and listening before the effects", model_of(kIdle),
       ev::Press{}, true, model_of(st::Listening{}), concat({off_gate(true, true), start_listening()})},
      {"other events step without a session: a told reply is taken, counted after BeginTold", model_of(kIdle, 4),
       ev::Told{"news"}, false, model_of(st::Speaking{"news", false, false}, 5),
       concat({{lfx::PublishTurn{true, false}, lfx::ClearRelisten{}, lfx::PublishGate{false}, lfx::LeaveGate{},
                lfx::ApplyGateKeys{}},
               {T(fx::BeginTold{}), T(fx::Ulo{P::Speaking}), T(fx::Line{"news"}), T(fx::Panel{sig::Reply{"news"}})},
               {lfx::PublishTold{5}}})},
      {"a told reply the turn ignores is counted all the same", model_of(st::Listening{}), ev::Told{"x"}, true,
       model_of(st::Listening{}, 1), concat({off_gate(true, true), {lfx::PublishTold{1}}})},
      {"arriving at idle takes the relisten request, gives memory back, ends feedback, then may restart", model_of(kThinking),
       ev::Finished{}, true, model_of(kIdle),
       concat({{lfx::PublishTurn{false, false}, lfx::TakeRelisten{}, lfx::PublishGate{false}, lfx::LeaveGate{},
                lfx::ApplyGateKeys{}},
               {T(fx::CloseStream{}), T(fx::Ulo{P::Idle}), T(fx::Line{""}), T(fx::AskPending{})},
               {lfx::GiveBackMemory{}, lfx::FeedbackReturn{}, lfx::RestartIfPending{}}})},
      {"idle to idle is no arrival: no feedback return", model_of(kIdle), ev::Timeout{}, true, model_of(kIdle),
       concat({{lfx::PublishTurn{false, false}, lfx::TakeRelisten{}, lfx::PublishGate{false}, lfx::LeaveGate{},
                lfx::ApplyGateKeys{}},
               {T(fx::Ulo{P::Idle}), T(fx::Line{""})},
               {lfx::RestartIfPending{}}})},
      {"a Needs event into Needs fetches the box and wants the gate keys", model_of(kThinking), ev::Needs{"Send it?"},
       true, model_of(kNeeds),
       {lfx::PublishTurn{true, false}, lfx::ClearRelisten{}, lfx::ShowBox{}, lfx::PublishGate{true},
        lfx::ApplyGateKeys{}, T(fx::Ulo{P::NeedsYou}), T(fx::Line{"Send it?"}),
        T(fx::Panel{sig::Needs{"Send it?"}})}},
      {"staying in Needs fetches no second box", model_of(kNeeds), ev::AudioStarted{}, true,
       model_of(st::Needs{"Send it?", std::nullopt, true, false}),
       {lfx::PublishTurn{true, false}, lfx::ClearRelisten{}, lfx::PublishGate{true}, lfx::ApplyGateKeys{}}},
      {"waiting at the gate is not busy and may restart", model_of(kNeeds), ev::Finished{}, true, model_of(st::Waiting{"Send it?"}),
       {lfx::PublishTurn{false, false}, lfx::PublishGate{true}, lfx::ApplyGateKeys{}, T(fx::CloseStream{}),
        lfx::RestartIfPending{}}},
      {"leaving the gate takes the editing flag", model_of(kWaiting), ev::Pending{std::nullopt}, true, model_of(kIdle),
       concat({{lfx::PublishTurn{false, false}, lfx::TakeRelisten{}, lfx::PublishGate{false}, lfx::LeaveGate{},
                lfx::ApplyGateKeys{}},
               {T(fx::Ulo{P::Idle}), T(fx::Line{""}), T(fx::Panel{sig::GateDone{}})},
               {lfx::GiveBackMemory{}, lfx::FeedbackReturn{}, lfx::RestartIfPending{}}})},
      {"a mid-turn event restarts nothing", model_of(kSpeaking), ev::Reply{" there"}, true,
       model_of(st::Speaking{"Hi there", false, false}),
       {lfx::PublishTurn{true, false}, lfx::ClearRelisten{}, lfx::PublishGate{false}, lfx::LeaveGate{},
        lfx::ApplyGateKeys{}, T(fx::Ulo{P::Speaking}), T(fx::Line{"Hi there"}),
        T(fx::Panel{sig::Reply{"Hi there"}})}},
  };
  for (const auto& r : rows) {
    auto step = loop_step(r.from, r.event, r.session);
    // Compared as text first, because a mismatch then prints both states. If this passes and the
    // next check fails, look at the flags or the told count.
    EXPECT_EQ(debug_text(step.model.turn), debug_text(r.to.turn)) << r.what;
    EXPECT_TRUE(step.model == r.to) << r.what;
    // Order is part of the rule: the flags are published before the turn's effects, so swapping
    // the two fails even with the same items.
    EXPECT_TRUE(step.effects == r.effects)
        << r.what << "\n  got:  " << effects_text(step.effects) << "\n  want: " << effects_text(r.effects);
  }
}

TEST(LoopModel, ModeChangesOfTheKeysThePageAndTheFeedbackBall) {
  struct Case {
    std::string what;
    // got is filled while the table is built, by calling mode_change or feedback_change in the row
    // itself. The last argument of mode_change says whether the turn is listening.
    std::vector<ModeEffect> got, want;
  };
  const Mode normal = Mode::normal(), dictate = Mode::dictate(), meeting = Mode::meeting();
  const Mode n1 = Mode::record("n1"), n2 = Mode::record("n2");
  // Used in both directions: as the result of clicking the ball in Dictate, and as the mode in
  // force when a key or a second click comes.
  const Mode fb = Mode::feedback(Mode::dictate());
  // The order is Log, EmitMode, ClearLine, KeepMode for Normal and Dictate, Store, then Relisten
  // or Press. The new mode is thus stored before listening is asked for again. A second click on
  // the ball stores nothing, so feedback never comes to hold feedback and Dictate stays the mode
  // to return to.
  const std::vector<Case> cases = {
      {"the same mode changes nothing at all", mode_change(normal, normal, true), {}},
      {"dictate is kept in the settings file", mode_change(normal, dictate, false),
       {mfx::Log{"mode Dictate"}, mfx::EmitMode{dictate}, mfx::ClearLine{}, mfx::KeepMode{dictate},
        mfx::Store{dictate}}},
      {"a change while listening asks to listen again", mode_change(dictate, normal, true),
       {mfx::Log{"mode Normal"}, mfx::EmitMode{normal}, mfx::ClearLine{}, mfx::KeepMode{normal}, mfx::Store{normal},
        mfx::Relisten{}}},
      {"record is not kept; a new note id is a change", mode_change(n1, n2, false),
       {mfx::Log{"mode Record(\"n2\")"}, mfx::EmitMode{n2}, mfx::ClearLine{}, mfx::Store{n2}}},
      {"meeting while listening", mode_change(normal, meeting, true),
       {mfx::Log{"mode Meeting"}, mfx::EmitMode{meeting}, mfx::ClearLine{}, mfx::Store{meeting}, mfx::Relisten{}}},
      {"leaving feedback by a key is a plain change", mode_change(fb, dictate, false),
       {mfx::Log{"mode Dictate"}, mfx::EmitMode{dictate}, mfx::ClearLine{}, mfx::KeepMode{dictate},
        mfx::Store{dictate}}},
      {"the feedback ball holds the current mode and presses", feedback_change(dictate),
       {mfx::Log{"mode feedback (held Dictate)"}, mfx::EmitMode{fb}, mfx::ClearLine{}, mfx::Store{fb}, mfx::Press{}}},
      {"the feedback ball again only presses", feedback_change(fb),
       {mfx::Log{"feedback clicked again; re-pressing"}, mfx::Press{}}},
  };
  // No step is made here; both lists are ready and only compared.
  for (const auto& c : cases)
    EXPECT_TRUE(c.got == c.want) << c.what << "\n  got:  " << effects_text(c.got)
                                 << "\n  want: " << effects_text(c.want);
}

}  // namespace
