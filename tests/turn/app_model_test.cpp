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

// Checks `app_step` as a function from a model and a message to a new model and two effect lists,
// comparing all three by value, so a missing, extra or misplaced effect fails. Rows build their
// models with `M`, wrap turn events with `main` and turn effects with `T`, and start from constant
// states, so no row depends on another. A second test looks at one effect, `ShowBox`, across more
// pairs of state and event. `text` and `effects_text` serve the failure messages, which would
// otherwise not show how the values differ.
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
  // Leaves the defaults of `AppModel`, which the rows use as the idle model: normal mode, with
  // turn effects expected in generation 0.
  M() = default;
  // Takes the state by value, so the shared constants below are copied and stay intact. Flags that
  // do not follow from the state (`relisten`, `restart_pending`, `editing`, `answering`) keep
  // their defaults and must be named in a row.
  explicit M(TurnState s) {
    // Idle and waiting are the two states that count as at rest. `M(kWaiting)` therefore has
    // `busy` false but `at_gate` true, while `M(kNeeds)` has both true; the restart rows depend on
    // that difference.
    m.flags.busy = !is_idle(s) && !is_waiting(s);
    m.flags.listening = is_listening(s);
    m.gate.at_gate = is_needs(s) || is_waiting(s);
    // Moved last, because the tests above still read `s`.
    m.turn = std::move(s);
  }
  // The setters return the object itself so that a row can chain them on a temporary, as in
  // `M(kThinking).gen(3).relisten()`.
  M& mode(Mode v) {
    m.mode = std::move(v);
    return *this;
  }
  // An expected model states its generation outright; nothing here advances it. A press on
  // `M().gen(4)` is written with `gen(5)` on the other side.
  M& gen(std::uint64_t g) {
    m.gen = g;
    return *this;
  }
  // Counts told replies, including those the turn ignores: `told(4)` becomes `told(5)` when the
  // reply is spoken, and a listening turn that ignores one still goes up by one. The row then
  // expects `PublishTold` with the new count as its last effect.
  M& told(std::uint64_t t) {
    m.told = t;
    return *this;
  }
  M& listening() {
    m.flags.listening = true;
    return *this;
  }
  // A request to listen again after a mode change. The rows expect it to be dropped when the turn
  // starts speaking or needs the user, and to be used up by a press on arrival at idle, but to
  // survive a mode change made at idle.
  M& relisten() {
    m.flags.relisten = true;
    return *this;
  }
  M& busy() {
    m.flags.busy = true;
    return *this;
  }
  // Still set in the expected model of rows that end in `Restart`: emitting the effect does not
  // clear the flag.
  M& restart_pending() {
    m.flags.restart_pending = true;
    return *this;
  }
  // The order of effects depends on how editing ends. When the turn leaves the gate,
  // `Focusable{false}` comes before `ApplyGateKeys`; when the page sends `Editing{false}`, the
  // keys come first.
  M& editing() {
    m.gate.editing = true;
    return *this;
  }
  M& at_gate() {
    m.gate.at_gate = true;
    return *this;
  }
  // Marks an answer in flight. The first gate key sets it and yields `Answer`, a further key
  // yields `Skipped` and changes nothing, and `AnswerDone` clears it.
  M& answering() {
    m.gate.answering = true;
    return *this;
  }
  // Implicit, so an `M` chain can stand directly in a `Row`. It returns a copy, which outlives the
  // temporary the chain was built on.
  operator AppModel() const { return m; }
};

// Without `gen` the event belongs to no generation and is stepped whatever the model's is. With
// one it must match: generation 2 against a model in 3 changes nothing. `session` is false in the
// rows about signing in and in those showing which events step without it.
AppMsg main(TurnEvent e, std::optional<std::uint64_t> gen = std::nullopt, bool session = true) {
  return app_msg::Main{msg(std::move(e), gen), session};
}
// The generation is that of the effect, which need not be the resulting model's. A press mid-reply
// in generation 2 expects `StopAudio` and `CloseStream` in 2, then `OpenStream` and the rest in 3.
AppEffect T(TurnEffect e, std::uint64_t gen) { return app_effect::Turn{std::move(e), gen}; }

struct Row {
  // Leads each failure message. The loop runs on after a failure, so this text is what tells the
  // rows apart.
  std::string what;
  AppModel before;
  AppMsg msg;
  AppModel after;
  // Both lists have the same type, so a row with the two swapped still compiles. `first` is
  // written before `effects`; the rows that fill it are mode changes and clicks on the feedback
  // ball.
  Effects first, effects;
};

// Used by the second test, where the state is a field of its own; the table writes idle as `M()`.
const TurnState kIdle = state::Idle{};
const TurnState kListening = state::Listening{};
const TurnState kThinking = state::Thinking{"heard "};
// The text is what later events build on: `Reply{" there"}` makes it "Hi there", and `Finished`
// leaves "Hi" as the caption at idle.
const TurnState kSpeaking = state::Speaking{"Hi", false, false};
// The third field is the one `AudioStarted` turns to true. The question carries over when the
// reply finishes, giving `Waiting{"Send it?"}`.
const TurnState kNeeds = state::Needs{"Send it?", std::nullopt, false, false};
// Its text differs from that of `kNeeds`, so a waiting state reached from Needs cannot be mistaken
// for this one.
const TurnState kWaiting = state::Waiting{"Mail to Ana"};

TEST(AppModel, EveryRuleIsARow) {
  // Normal is the mode of a model that names none, which is why `SetMode{normal}` on
  // `M(kListening)` is expected to do nothing. Normal and dictate are the modes with a `KeepMode`
  // effect; record, meeting and feedback are announced but not kept.
  const Mode normal = Mode::normal(), dictate = Mode::dictate(), meeting = Mode::meeting();
  // The two differ in the note id alone, so the row going from one to the other shows that the id
  // takes part in comparing modes.
  const Mode n1 = Mode::record("n1"), n2 = Mode::record("n2");
  // Holds dictate inside feedback. A feedback click in dictate must produce this value, and
  // arrival at idle must unwrap it to dictate again.
  const Mode fb = Mode::feedback(Mode::dictate());
  // Both lines travel in one `UpdateInstalled` message and the step picks by `busy`. At `kWaiting`
  // it shows this one and schedules the restart with `RestartLater`.
  const std::string restarting = "Tolvex 2.0 installed, restarting";
  // Shown when the turn is busy, as at `kThinking`, together with `restart_pending` and no timer.
  const std::string waiting = "Tolvex 2.0 is ready; it restarts when the ulo is idle";
  // Many rules come in pairs, one row where the rule acts and one where it does not; a new rule
  // needs both. Order within a list matters. On arrival at idle, the relisten log and press come
  // before `ApplyGateKeys` and the turn's own effects, then follow memory, the feedback return and
  // the restart. `ArmLineTimer` comes right after the caption it times: `Line{"Hi"}` at idle arms
  // it, `Line{""}` does not.
  const std::vector<Row> rows = {
      // The generation.
      {"a message of another generation changes nothing",
       M(kThinking).gen(3),
       main(input::Reply{"Hi"}, 2),
       M(kThinking).gen(3),
       {},
       {}},
      {"one of the current generation is stepped; speaking drops a relisten request",
       M(kThinking).gen(3).relisten(),
       main(input::Reply{"Hi"}, 3),
       M(state::Speaking{"Hi", false, false}).gen(3),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::Ulo{P::Speaking}, 3), T(effect::Line{"Hi"}, 3),
        T(effect::Panel{signal::Reply{"Hi"}}, 3)}},
      {"a press starts a turn in a new generation, busy and listening before its effects",
       M().gen(4),
       main(input::Press{}),
       M(kListening).gen(5),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::OpenStream{}, 5), T(effect::SendContext{}, 5),
        T(effect::StartCapture{}, 5), T(effect::Ulo{P::Listening}, 5), T(effect::Line{""}, 5)}},
      {"a press mid-reply stops the old generation's speech and opens the next",
       M(kSpeaking).gen(2),
       main(input::Press{}),
       M(kListening).gen(3),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::StopAudio{}, 2), T(effect::CloseStream{}, 2), T(effect::OpenStream{}, 3),
        T(effect::SendContext{}, 3), T(effect::StartCapture{}, 3), T(effect::Ulo{P::Listening}, 3),
        T(effect::Line{""}, 3)}},

      // The listen key without a session.
      {"without a session at idle: the sign-in, and the caption's timer in this generation",
       M().gen(7),
       main(input::Press{}, std::nullopt, false),
       M().gen(7),
       {},
       {app_effect::AskSignIn{}, app_effect::StartSignIn{}, app_effect::ArmLineTimer{7}}},
      {"without a session mid-turn the turn and its caption are left alone",
       M(kSpeaking),
       main(input::Press{}, std::nullopt, false),
       M(kSpeaking),
       {},
       {app_effect::AskSignIn{}, app_effect::StartSignIn{}}},
      {"other events step without a session",
       M(kThinking),
       main(input::Endpoint{}, std::nullopt, false),
       M(kThinking),
       {},
       {app_effect::ApplyGateKeys{}}},

      // Told replies.
      {"a told reply begins a generation and is counted after it",
       M().gen(1).told(4),
       main(input::Told{"news"}),
       M(state::Speaking{"news", false, false}).gen(2).told(5),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::BeginTold{}, 2), T(effect::Ulo{P::Speaking}, 2),
        T(effect::Line{"news"}, 2), T(effect::Panel{signal::Reply{"news"}}, 2), app_effect::PublishTold{5}}},
      {"a told reply the turn ignores is counted all the same",
       M(kListening),
       main(input::Told{"x"}),
       M(kListening).told(1),
       {},
       {app_effect::ApplyGateKeys{}, app_effect::PublishTold{1}}},

      // Arriving at idle.
      {"arrival at idle: the relisten press, memory, the feedback return, then the restart",
       M(kThinking).mode(fb).relisten().restart_pending().gen(1),
       main(input::Finished{}),
       M().mode(dictate).restart_pending().gen(1),
       {},
       {app_effect::Log{"the mode changed while listening; listening again in the new mode"}, app_effect::Press{},
        app_effect::ApplyGateKeys{}, T(effect::CloseStream{}, 1), T(effect::Ulo{P::Idle}, 1), T(effect::Line{""}, 1),
        T(effect::AskPending{}, 1), app_effect::GiveBackMemory{},
        app_effect::Log{"feedback done; back to mode Dictate"}, app_effect::EmitMode{dictate},
        app_effect::Log{"update installed, restarting at idle"}, app_effect::Restart{}}},
      {"idle to idle is no arrival: feedback stays",
       M().mode(fb),
       main(input::Timeout{}),
       M().mode(fb),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::Ulo{P::Idle}, 0), T(effect::Line{""}, 0)}},
      {"a caption line shown at idle arms its timer in its generation",
       M(kSpeaking).gen(6),
       main(input::Finished{}),
       M().gen(6),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::CloseStream{}, 6), T(effect::Ulo{P::Idle}, 6), T(effect::Line{"Hi"}, 6),
        app_effect::ArmLineTimer{6}, T(effect::AskPending{}, 6), app_effect::GiveBackMemory{}}},

      // The gate.
      {"a Needs event into Needs fetches the box; editing stays at the gate",
       M(kThinking).editing(),
       main(input::Needs{"Send it?"}),
       M(kNeeds).editing(),
       {},
       {app_effect::ShowBox{}, app_effect::ApplyGateKeys{}, T(effect::Ulo{P::NeedsYou}, 0),
        T(effect::Line{"Send it?"}, 0), T(effect::Panel{signal::Needs{"Send it?"}}, 0)}},
      {"staying in Needs fetches no second box",
       M(kNeeds),
       main(input::AudioStarted{}),
       M(state::Needs{"Send it?", std::nullopt, true, false}),
       {},
       {app_effect::ApplyGateKeys{}}},
      {"leaving the gate while editing ends editing and gives up the keyboard",
       M(kWaiting).editing(),
       main(input::Pending{std::nullopt}),
       M(),
       {},
       {app_effect::Focusable{false}, app_effect::ApplyGateKeys{}, T(effect::Ulo{P::Idle}, 0), T(effect::Line{""}, 0),
        T(effect::Panel{signal::GateDone{}}, 0), app_effect::GiveBackMemory{}}},
      {"waiting at the gate is not busy and is at rest",
       M(kNeeds).restart_pending(),
       main(input::Finished{}),
       M(state::Waiting{"Send it?"}).restart_pending(),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::CloseStream{}, 0),
        app_effect::Log{"update installed, restarting at idle"}, app_effect::Restart{}}},
      {"a gate key answers when no answer is in flight",
       M(kNeeds),
       main(input::GateKeyPressed{true}),
       M(kNeeds).answering(),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::Answer{true}, 0)}},
      {"a gate key while one is in flight is only logged",
       M(kWaiting).answering(),
       main(input::GateKeyPressed{false}),
       M(kWaiting).answering(),
       {},
       {app_effect::ApplyGateKeys{}, app_effect::Skipped{effect::Answer{false}}}},
      {"the answer's end lets the next key answer",
       M(kWaiting).answering(),
       post_msg::AnswerDone{},
       M(kWaiting),
       {},
       {}},

      // The keys and the page.
      {"the same mode changes nothing, even while listening",
       M(kListening),
       post_msg::SetMode{normal},
       M(kListening),
       {},
       {}},
      {"dictate is told and kept before it is published",
       M(),
       post_msg::SetMode{dictate},
       M().mode(dictate),
       {app_effect::Log{"mode Dictate"}, app_effect::EmitMode{dictate}, app_effect::ClearLine{},
        app_effect::KeepMode{dictate}},
       {}},
      {"a change while listening asks to listen again and presses after",
       M(kListening).mode(dictate),
       post_msg::SetMode{normal},
       M(kListening).relisten(),
       {app_effect::Log{"mode Normal"}, app_effect::EmitMode{normal}, app_effect::ClearLine{},
        app_effect::KeepMode{normal}},
       {app_effect::Press{}}},
      {"record is not kept; a new note id is a change",
       M().mode(n1),
       post_msg::SetMode{n2},
       M().mode(n2),
       {app_effect::Log{"mode Record(\"n2\")"}, app_effect::EmitMode{n2}, app_effect::ClearLine{}},
       {}},
      {"meeting while listening",
       M(kListening),
       post_msg::SetMode{meeting},
       M(kListening).mode(meeting).relisten(),
       {app_effect::Log{"mode Meeting"}, app_effect::EmitMode{meeting}, app_effect::ClearLine{}},
       {app_effect::Press{}}},
      {"the mode read at start is only stored",
       M(kListening),
       post_msg::ModeRead{dictate},
       M(kListening).mode(dictate),
       {},
       {}},
      {"the feedback ball holds the mode, never relistens, and leaves the press to the poster",
       M(kListening).mode(dictate),
       post_msg::FeedbackClick{},
       M(kListening).mode(fb),
       {app_effect::Log{"mode feedback (held Dictate)"}, app_effect::EmitMode{fb}, app_effect::ClearLine{}},
       {app_effect::PressAndWait{}}},
      {"the feedback ball again only presses",
       M().mode(fb),
       post_msg::FeedbackClick{},
       M().mode(fb),
       {app_effect::Log{"feedback clicked again; re-pressing"}},
       {app_effect::PressAndWait{}}},
      {"editing starts: keys, then the keyboard",
       M(kNeeds),
       post_msg::Editing{true},
       M(kNeeds).editing(),
       {},
       {app_effect::ApplyGateKeys{}, app_effect::Focusable{true}}},
      {"editing ends: keys, then the keyboard back",
       M(kNeeds).editing(),
       post_msg::Editing{false},
       M(kNeeds),
       {},
       {app_effect::ApplyGateKeys{}, app_effect::Focusable{false}}},

      // The update flow.
      {"an installed update restarts once its line has been read when the turn is not busy",
       M(kWaiting),
       post_msg::UpdateInstalled{restarting, waiting},
       M(kWaiting),
       {},
       {app_effect::Line{restarting}, app_effect::RestartLater{kRestartLineShown}}},
      {"a busy turn makes it wait for rest",
       M(kThinking),
       post_msg::UpdateInstalled{restarting, waiting},
       M(kThinking).restart_pending(),
       {},
       {app_effect::Line{waiting}}},
      {"the line read, a turn not busy restarts",
       M(kWaiting),
       post_msg::RestartDue{},
       M(kWaiting),
       {},
       {app_effect::Restart{}}},
      {"a turn started while the line showed ends first",
       M(kListening),
       post_msg::RestartDue{},
       M(kListening).restart_pending(),
       {},
       {}},

      // Rules the step applies after the turn's step, each also where it does nothing.
      {"a told reply without a session is taken: speaking drops a relisten request",
       M().told(4).relisten(),
       main(input::Told{"news"}, std::nullopt, false),
       M(state::Speaking{"news", false, false}).gen(1).told(5),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::BeginTold{}, 1), T(effect::Ulo{P::Speaking}, 1),
        T(effect::Line{"news"}, 1), T(effect::Panel{signal::Reply{"news"}}, 1), app_effect::PublishTold{5}}},
      {"needing the user drops a relisten request too",
       M(kSpeaking).relisten(),
       main(input::Needs{"Send it?"}),
       M(state::Needs{"Send it?", std::nullopt, false, false}),
       {},
       {app_effect::ShowBox{}, app_effect::ApplyGateKeys{}, T(effect::Ulo{P::NeedsYou}, 0),
        T(effect::Line{"Send it?"}, 0), T(effect::Panel{signal::Needs{"Send it?"}}, 0)}},
      {"a plain arrival at idle: no relisten press, the mode kept, no restart; memory all the same",
       M(kThinking).mode(meeting),
       main(input::Finished{}),
       M().mode(meeting),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::CloseStream{}, 0), T(effect::Ulo{P::Idle}, 0), T(effect::Line{""}, 0),
        T(effect::AskPending{}, 0), app_effect::GiveBackMemory{}}},
      {"leaving the gate without editing leaves the keyboard alone",
       M(kWaiting),
       main(input::Pending{std::nullopt}),
       M(),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::Ulo{P::Idle}, 0), T(effect::Line{""}, 0),
        T(effect::Panel{signal::GateDone{}}, 0), app_effect::GiveBackMemory{}}},
      {"a mid-turn event restarts nothing",
       M(kSpeaking).restart_pending(),
       main(input::Reply{" there"}),
       M(state::Speaking{"Hi there", false, false}).restart_pending(),
       {},
       {app_effect::ApplyGateKeys{}, T(effect::Ulo{P::Speaking}, 0), T(effect::Line{"Hi there"}, 0),
        T(effect::Panel{signal::Reply{"Hi there"}}, 0)}},

      // More of the keys and the page.
      {"a second change while listening presses again",
       M(kListening).relisten(),
       post_msg::SetMode{meeting},
       M(kListening).mode(meeting).relisten(),
       {app_effect::Log{"mode Meeting"}, app_effect::EmitMode{meeting}, app_effect::ClearLine{}},
       {app_effect::Press{}}},
      {"a change that is not listening leaves an old request alone",
       M().relisten(),
       post_msg::SetMode{meeting},
       M().mode(meeting).relisten(),
       {app_effect::Log{"mode Meeting"}, app_effect::EmitMode{meeting}, app_effect::ClearLine{}},
       {}},
      {"leaving feedback by a key is a plain change",
       M().mode(fb),
       post_msg::SetMode{dictate},
       M().mode(dictate),
       {app_effect::Log{"mode Dictate"}, app_effect::EmitMode{dictate}, app_effect::ClearLine{},
        app_effect::KeepMode{dictate}},
       {}},
      {"editing off when it is off still brings the keys in line",
       M(),
       post_msg::Editing{false},
       M(),
       {},
       {app_effect::ApplyGateKeys{}, app_effect::Focusable{false}}},
  };
  for (const auto& r : rows) {
    // The effects come back as values; nothing here carries them out, so the rows need no audio,
    // window or session.
    auto step = app_step(r.before, r.msg);
    // Compares whole models, so a field the row does not mention must keep its value too.
    // `EXPECT_TRUE` with `text` is used so that a failure shows readable fields.
    EXPECT_TRUE(step.model == r.after) << r.what << "\n  got:  " << text(step.model) << "\n  want: " << text(r.after);
    // Checked apart from `effects`, so an effect that moves to the other side of publishing fails
    // even if the overall sequence is the same, for instance `KeepMode` arriving after the mode is
    // published.
    EXPECT_TRUE(step.first == r.first) << r.what << "\n  first got:  " << effects_text(step.first)
                                       << "\n  first want: " << effects_text(r.first);
    // Vector equality covers length and order: `ApplyGateKeys` then `Focusable` does not match the
    // reverse.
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
  // Neither the event nor the resulting state decides alone. A `Needs` event at idle is ignored
  // and fetches nothing, and a told reply at the gate lands in Needs yet fetches nothing either. A
  // `Needs` event while already in Needs does fetch a box, unlike `AudioStarted` in the same
  // state.
  const std::vector<Case> cases = {
      {"Needs while thinking", kThinking, input::Needs{"Send it?"}, true},
      {"Needs while speaking", kSpeaking, input::Needs{"Send it?"}, true},
      {"Needs while in Needs", kNeeds, input::Needs{"Send it?"}, true},
      {"Needs at idle is ignored", kIdle, input::Needs{"Send it?"}, false},
      {"Needs while listening is ignored", kListening, input::Needs{"Send it?"}, false},
      {"Needs while waiting is ignored", kWaiting, input::Needs{"Send it?"}, false},
      {"a told reply at the gate lands in Needs", kWaiting, input::Told{"news"}, false},
      {"a pending action at idle goes to the gate", kIdle, input::Pending{"Mail to Ana"}, false},
      {"another event in Needs", kNeeds, input::AudioStarted{}, false},
  };
  for (const auto& c : cases) {
    // `M` sets the flags to suit the state, so each case starts from a consistent model. The event
    // carries no generation and has a session, so neither of those rules can stop it.
    auto step = app_step(M(c.before), main(c.event));
    bool box = false;
    // Records presence only, not position or number; the table above fixes where `ShowBox` stands,
    // ahead of `ApplyGateKeys`.
    for (const auto& e : step.effects) box = box || std::holds_alternative<app_effect::ShowBox>(e);
    EXPECT_EQ(box, c.box) << c.what << ": " << effects_text(step.effects);
  }
}

}  // namespace
