// The application's step as one table: the model and a message (of the main queue, or a post)
// give the next model, the effects that must succeed before it is published, and the effects
// after it, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/turn/app_model.hpp"
#include "lib/turn/turn_names.hpp"
#include "support/effects_text.hpp"

namespace {

using namespace ulo_lib::turn;
using ulo_test::effects_text;
using Effects = std::vector<AppEffect>;
using P = Presence;

std::string text(const AppModel& m) {
  return debug_text(m.turn) + " " + debug_text(m.mode) + " gen=" + std::to_string(m.gen) +
         " told=" + std::to_string(m.told) + " busy=" + std::to_string(m.flags.busy) +
         " listening=" + std::to_string(m.flags.listening) + " relisten=" + std::to_string(m.flags.relisten) +
         " restart_pending=" + std::to_string(m.flags.restart_pending) + " at_gate=" + std::to_string(m.gate.at_gate) +
         " editing=" + std::to_string(m.gate.editing) + " answering=" + std::to_string(m.gate.answering);
}

// A model built by naming only what differs; `turn` also sets the flags that follow the state.
struct M {
  AppModel m;
  M() = default;
  explicit M(TurnState s) {
    m.flags.busy = !is_idle(s) && !is_waiting(s);
    m.flags.listening = is_listening(s);
    m.gate.at_gate = is_needs(s) || is_waiting(s);
    m.turn = std::move(s);
  }
  M& mode(Mode v) {
    m.mode = std::move(v);
    return *this;
  }
  M& gen(std::uint64_t g) {
    m.gen = g;
    return *this;
  }
  M& told(std::uint64_t t) {
    m.told = t;
    return *this;
  }
  M& listening() {
    m.flags.listening = true;
    return *this;
  }
  M& relisten() {
    m.flags.relisten = true;
    return *this;
  }
  M& busy() {
    m.flags.busy = true;
    return *this;
  }
  M& restart_pending() {
    m.flags.restart_pending = true;
    return *this;
  }
  M& editing() {
    m.gate.editing = true;
    return *this;
  }
  M& at_gate() {
    m.gate.at_gate = true;
    return *this;
  }
  M& answering() {
    m.gate.answering = true;
    return *this;
  }
  operator AppModel() const { return m; }
};

AppMsg main(TurnEvent e, std::optional<std::uint64_t> gen = std::nullopt, bool session = true) {
  return amsg::Main{msg(std::move(e), gen), session};
}
AppEffect T(TurnEffect e, std::uint64_t gen) { return afx::Turn{std::move(e), gen}; }

struct Row {
  std::string what;
  AppModel before;
  AppMsg msg;
  AppModel after;
  Effects first, effects;
};

const TurnState kIdle = st::Idle{};
const TurnState kListening = st::Listening{};
const TurnState kThinking = st::Thinking{"heard "};
const TurnState kSpeaking = st::Speaking{"Hi", false, false};
const TurnState kNeeds = st::Needs{"Send it?", std::nullopt, false, false};
const TurnState kWaiting = st::Waiting{"Mail to Ana"};

TEST(AppModel, EveryRuleIsARow) {
  const Mode normal = Mode::normal(), dictate = Mode::dictate(), meeting = Mode::meeting();
  const Mode n1 = Mode::record("n1"), n2 = Mode::record("n2");
  const Mode fb = Mode::feedback(Mode::dictate());
  const std::string restarting = "Tolvex 2.0 installed, restarting";
  const std::string waiting = "Tolvex 2.0 is ready; it restarts when the ulo is idle";
  const std::vector<Row> rows = {
      // The generation.
      {"a message of another generation changes nothing", M(kThinking).gen(3), main(ev::Reply{"Hi"}, 2),
       M(kThinking).gen(3), {}, {}},
      {"one of the current generation is stepped; speaking drops a relisten request", M(kThinking).gen(3).relisten(),
       main(ev::Reply{"Hi"}, 3), M(st::Speaking{"Hi", false, false}).gen(3), {},
       {afx::ApplyGateKeys{}, T(fx::Ulo{P::Speaking}, 3), T(fx::Line{"Hi"}, 3), T(fx::Panel{sig::Reply{"Hi"}}, 3)}},
      {"a press starts a turn in a new generation, busy and listening before its effects", M().gen(4), main(ev::Press{}),
       M(kListening).gen(5), {},
       {afx::ApplyGateKeys{}, T(fx::OpenStream{}, 5), T(fx::SendContext{}, 5), T(fx::StartCapture{}, 5),
        T(fx::Ulo{P::Listening}, 5), T(fx::Line{""}, 5)}},
      {"a press mid-reply stops the old generation's speech and opens the next", M(kSpeaking).gen(2),
       main(ev::Press{}), M(kListening).gen(3), {},
       {afx::ApplyGateKeys{}, T(fx::StopAudio{}, 2), T(fx::CloseStream{}, 2), T(fx::OpenStream{}, 3),
        T(fx::SendContext{}, 3), T(fx::StartCapture{}, 3), T(fx::Ulo{P::Listening}, 3), T(fx::Line{""}, 3)}},

      // The listen key without a session.
      {"without a session at idle: the sign-in, and the caption's timer in this generation", M().gen(7),
       main(ev::Press{}, std::nullopt, false), M().gen(7), {},
       {afx::AskSignIn{}, afx::StartSignIn{}, afx::ArmLineTimer{7}}},
      {"without a session mid-turn the turn and its caption are left alone", M(kSpeaking),
       main(ev::Press{}, std::nullopt, false), M(kSpeaking), {}, {afx::AskSignIn{}, afx::StartSignIn{}}},
      {"other events step without a session", M(kThinking), main(ev::Endpoint{}, std::nullopt, false), M(kThinking),
       {}, {afx::ApplyGateKeys{}}},

      // Told replies.
      {"a told reply begins a generation and is counted after it", M().gen(1).told(4), main(ev::Told{"news"}),
       M(st::Speaking{"news", false, false}).gen(2).told(5), {},
       {afx::ApplyGateKeys{}, T(fx::BeginTold{}, 2), T(fx::Ulo{P::Speaking}, 2), T(fx::Line{"news"}, 2),
        T(fx::Panel{sig::Reply{"news"}}, 2), afx::PublishTold{5}}},
      {"a told reply the turn ignores is counted all the same", M(kListening), main(ev::Told{"x"}),
       M(kListening).told(1), {}, {afx::ApplyGateKeys{}, afx::PublishTold{1}}},

      // Arriving at idle.
      {"arrival at idle: the relisten press, memory, the feedback return, then the restart",
       M(kThinking).mode(fb).relisten().restart_pending().gen(1), main(ev::Finished{}),
       M().mode(dictate).restart_pending().gen(1), {},
       {afx::Log{"the mode changed while listening; listening again in the new mode"}, afx::Press{},
        afx::ApplyGateKeys{}, T(fx::CloseStream{}, 1), T(fx::Ulo{P::Idle}, 1), T(fx::Line{""}, 1),
        T(fx::AskPending{}, 1), afx::GiveBackMemory{}, afx::Log{"feedback done; back to mode Dictate"},
        afx::EmitMode{dictate}, afx::Log{"update installed, restarting at idle"}, afx::Restart{}}},
      {"idle to idle is no arrival: feedback stays", M().mode(fb), main(ev::Timeout{}), M().mode(fb), {},
       {afx::ApplyGateKeys{}, T(fx::Ulo{P::Idle}, 0), T(fx::Line{""}, 0)}},
      {"a caption line shown at idle arms its timer in its generation", M(kSpeaking).gen(6), main(ev::Finished{}),
       M().gen(6), {},
       {afx::ApplyGateKeys{}, T(fx::CloseStream{}, 6), T(fx::Ulo{P::Idle}, 6), T(fx::Line{"Hi"}, 6),
        afx::ArmLineTimer{6}, T(fx::AskPending{}, 6), afx::GiveBackMemory{}}},

      // The gate.
      {"a Needs event into Needs fetches the box; editing stays at the gate", M(kThinking).editing(),
       main(ev::Needs{"Send it?"}), M(kNeeds).editing(), {},
       {afx::ShowBox{}, afx::ApplyGateKeys{}, T(fx::Ulo{P::NeedsYou}, 0), T(fx::Line{"Send it?"}, 0),
        T(fx::Panel{sig::Needs{"Send it?"}}, 0)}},
      {"staying in Needs fetches no second box", M(kNeeds), main(ev::AudioStarted{}),
       M(st::Needs{"Send it?", std::nullopt, true, false}), {}, {afx::ApplyGateKeys{}}},
      {"leaving the gate while editing ends editing and gives up the keyboard", M(kWaiting).editing(),
       main(ev::Pending{std::nullopt}), M(), {},
       {afx::Focusable{false}, afx::ApplyGateKeys{}, T(fx::Ulo{P::Idle}, 0), T(fx::Line{""}, 0),
        T(fx::Panel{sig::GateDone{}}, 0), afx::GiveBackMemory{}}},
      {"waiting at the gate is not busy and is at rest", M(kNeeds).restart_pending(), main(ev::Finished{}),
       M(st::Waiting{"Send it?"}).restart_pending(), {},
       {afx::ApplyGateKeys{}, T(fx::CloseStream{}, 0), afx::Log{"update installed, restarting at idle"},
        afx::Restart{}}},
      {"a gate key answers when no answer is in flight", M(kNeeds), main(ev::GateKeyPressed{true}),
       M(kNeeds).answering(), {}, {afx::ApplyGateKeys{}, T(fx::Answer{true}, 0)}},
      {"a gate key while one is in flight is only logged", M(kWaiting).answering(), main(ev::GateKeyPressed{false}),
       M(kWaiting).answering(), {}, {afx::ApplyGateKeys{}, afx::Skipped{fx::Answer{false}}}},
      {"the answer's end lets the next key answer", M(kWaiting).answering(), cmsg::AnswerDone{}, M(kWaiting), {},
       {}},

      // The keys and the page.
      {"the same mode changes nothing, even while listening", M(kListening), cmsg::SetMode{normal}, M(kListening),
       {}, {}},
      {"dictate is told and kept before it is published", M(), cmsg::SetMode{dictate}, M().mode(dictate),
       {afx::Log{"mode Dictate"}, afx::EmitMode{dictate}, afx::ClearLine{}, afx::KeepMode{dictate}}, {}},
      {"a change while listening asks to listen again and presses after", M(kListening).mode(dictate),
       cmsg::SetMode{normal}, M(kListening).relisten(),
       {afx::Log{"mode Normal"}, afx::EmitMode{normal}, afx::ClearLine{}, afx::KeepMode{normal}}, {afx::Press{}}},
      {"record is not kept; a new note id is a change", M().mode(n1), cmsg::SetMode{n2}, M().mode(n2),
       {afx::Log{"mode Record(\"n2\")"}, afx::EmitMode{n2}, afx::ClearLine{}}, {}},
      {"meeting while listening", M(kListening), cmsg::SetMode{meeting}, M(kListening).mode(meeting).relisten(),
       {afx::Log{"mode Meeting"}, afx::EmitMode{meeting}, afx::ClearLine{}}, {afx::Press{}}},
      {"the mode read at start is only stored", M(kListening), cmsg::ModeRead{dictate}, M(kListening).mode(dictate),
       {}, {}},
      {"the feedback ball holds the mode, never relistens, and leaves the press to the poster",
       M(kListening).mode(dictate), cmsg::FeedbackClick{}, M(kListening).mode(fb),
       {afx::Log{"mode feedback (held Dictate)"}, afx::EmitMode{fb}, afx::ClearLine{}}, {afx::PressAndWait{}}},
      {"the feedback ball again only presses", M().mode(fb), cmsg::FeedbackClick{}, M().mode(fb),
       {afx::Log{"feedback clicked again; re-pressing"}}, {afx::PressAndWait{}}},
      {"editing starts: keys, then the keyboard", M(kNeeds), cmsg::Editing{true}, M(kNeeds).editing(), {},
       {afx::ApplyGateKeys{}, afx::Focusable{true}}},
      {"editing ends: keys, then the keyboard back", M(kNeeds).editing(), cmsg::Editing{false}, M(kNeeds), {},
       {afx::ApplyGateKeys{}, afx::Focusable{false}}},

      // The update flow.
      {"an installed update restarts once its line has been read when the turn is not busy", M(kWaiting),
       cmsg::UpdateInstalled{restarting, waiting}, M(kWaiting), {},
       {afx::Line{restarting}, afx::RestartLater{kRestartLineShown}}},
      {"a busy turn makes it wait for rest", M(kThinking), cmsg::UpdateInstalled{restarting, waiting},
       M(kThinking).restart_pending(), {}, {afx::Line{waiting}}},
      {"the line read, a turn not busy restarts", M(kWaiting), cmsg::RestartDue{}, M(kWaiting), {}, {afx::Restart{}}},
      {"a turn started while the line showed ends first", M(kListening), cmsg::RestartDue{},
       M(kListening).restart_pending(), {}, {}},

      // Rules the step applies after the turn's step, each also where it does nothing.
      {"a told reply without a session is taken: speaking drops a relisten request", M().told(4).relisten(),
       main(ev::Told{"news"}, std::nullopt, false), M(st::Speaking{"news", false, false}).gen(1).told(5), {},
       {afx::ApplyGateKeys{}, T(fx::BeginTold{}, 1), T(fx::Ulo{P::Speaking}, 1), T(fx::Line{"news"}, 1),
        T(fx::Panel{sig::Reply{"news"}}, 1), afx::PublishTold{5}}},
      {"needing the user drops a relisten request too", M(kSpeaking).relisten(), main(ev::Needs{"Send it?"}),
       M(st::Needs{"Send it?", std::nullopt, false, false}), {},
       {afx::ShowBox{}, afx::ApplyGateKeys{}, T(fx::Ulo{P::NeedsYou}, 0), T(fx::Line{"Send it?"}, 0),
        T(fx::Panel{sig::Needs{"Send it?"}}, 0)}},
      {"a plain arrival at idle: no relisten press, the mode kept, no restart; memory all the same",
       M(kThinking).mode(meeting), main(ev::Finished{}), M().mode(meeting), {},
       {afx::ApplyGateKeys{}, T(fx::CloseStream{}, 0), T(fx::Ulo{P::Idle}, 0), T(fx::Line{""}, 0),
        T(fx::AskPending{}, 0), afx::GiveBackMemory{}}},
      {"leaving the gate without editing leaves the keyboard alone", M(kWaiting), main(ev::Pending{std::nullopt}),
       M(), {}, {afx::ApplyGateKeys{}, T(fx::Ulo{P::Idle}, 0), T(fx::Line{""}, 0), T(fx::Panel{sig::GateDone{}}, 0),
                 afx::GiveBackMemory{}}},
      {"a mid-turn event restarts nothing", M(kSpeaking).restart_pending(), main(ev::Reply{" there"}),
       M(st::Speaking{"Hi there", false, false}).restart_pending(), {},
       {afx::ApplyGateKeys{}, T(fx::Ulo{P::Speaking}, 0), T(fx::Line{"Hi there"}, 0),
        T(fx::Panel{sig::Reply{"Hi there"}}, 0)}},

      // More of the keys and the page.
      {"a second change while listening presses again", M(kListening).relisten(), cmsg::SetMode{meeting},
       M(kListening).mode(meeting).relisten(), {afx::Log{"mode Meeting"}, afx::EmitMode{meeting}, afx::ClearLine{}},
       {afx::Press{}}},
      {"a change that is not listening leaves an old request alone", M().relisten(), cmsg::SetMode{meeting},
       M().mode(meeting).relisten(), {afx::Log{"mode Meeting"}, afx::EmitMode{meeting}, afx::ClearLine{}}, {}},
      {"leaving feedback by a key is a plain change", M().mode(fb), cmsg::SetMode{dictate}, M().mode(dictate),
       {afx::Log{"mode Dictate"}, afx::EmitMode{dictate}, afx::ClearLine{}, afx::KeepMode{dictate}}, {}},
      {"editing off when it is off still brings the keys in line", M(), cmsg::Editing{false}, M(), {},
       {afx::ApplyGateKeys{}, afx::Focusable{false}}},
  };
  for (const auto& r : rows) {
    auto step = app_step(r.before, r.msg);
    EXPECT_TRUE(step.model == r.after) << r.what << "\n  got:  " << text(step.model) << "\n  want: " << text(r.after);
    EXPECT_TRUE(step.first == r.first) << r.what << "\n  first got:  " << effects_text(step.first)
                                       << "\n  first want: " << effects_text(r.first);
    EXPECT_TRUE(step.effects == r.effects)
        << r.what << "\n  got:  " << effects_text(step.effects) << "\n  want: " << effects_text(r.effects);
  }
}

// The confirmation box is fetched only when a `Needs` event leaves the turn in Needs: not for
// one the state ignores, nor for another event that lands in Needs or at the gate.
TEST(AppModel, TheBoxOnlyForANeedsEventThatLandsInNeeds) {
  struct Case {
    std::string what;
    TurnState before;
    TurnEvent event;
    bool box;
  };
  const std::vector<Case> cases = {
      {"Needs while thinking", kThinking, ev::Needs{"Send it?"}, true},
      {"Needs while speaking", kSpeaking, ev::Needs{"Send it?"}, true},
      {"Needs while in Needs", kNeeds, ev::Needs{"Send it?"}, true},
      {"Needs at idle is ignored", kIdle, ev::Needs{"Send it?"}, false},
      {"Needs while listening is ignored", kListening, ev::Needs{"Send it?"}, false},
      {"Needs while waiting is ignored", kWaiting, ev::Needs{"Send it?"}, false},
      {"a told reply at the gate lands in Needs", kWaiting, ev::Told{"news"}, false},
      {"a pending action at idle goes to the gate", kIdle, ev::Pending{"Mail to Ana"}, false},
      {"another event in Needs", kNeeds, ev::AudioStarted{}, false},
  };
  for (const auto& c : cases) {
    auto step = app_step(M(c.before), main(c.event));
    bool box = false;
    for (const auto& e : step.effects) box = box || std::holds_alternative<afx::ShowBox>(e);
    EXPECT_EQ(box, c.box) << c.what << ": " << effects_text(step.effects);
  }
}

}  // namespace
