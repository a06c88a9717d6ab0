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

// Rows are built by position, so the field order here is the order of the braces in table().
struct Row {
  std::string what;
  TurnState from;
  TurnEvent event;
  std::optional<TurnState> to;  // none: unchanged
  Effects effects;
};

// States as the rows use them.
const TurnState kIdle = state::Idle{};
// The first string is settled text, the second the tail that may still change. A transcript adds
// to the first and replaces the second; only the first goes on into Thinking.
const TurnState kListening = state::Listening{"one ", "tw"};
// The trailing space matters: texts are joined as they come, so "heard " and "two " give "heard
// two ".
const TurnState kThinking = state::Thinking{"heard "};
// The flags are audio started and finished. Without audio, Finished leads straight to Idle.
const TurnState kSpeaking = state::Speaking{"Hi", false, false};
// Once audio has started, Finished alone does not end the turn; PlaybackDone has to follow.
const TurnState kSpeakingAudio = state::Speaking{"Hi", true, false};
// Finished has come and only PlaybackDone is still awaited.
const TurnState kSpeakingDone = state::Speaking{"Hi", true, true};
// The fields are the gate line, the optional told text, audio started and finished. Without a told
// text, replies in this state are dropped.
const TurnState kNeeds = state::Needs{"Send it?", std::nullopt, false, false};
const TurnState kNeedsAudio = state::Needs{"Send it?", std::nullopt, true, false};
const TurnState kNeedsDone = state::Needs{"Send it?", std::nullopt, true, true};
// The form reached when a told reply arrives in Waiting. Replies are added to the told text while
// the gate line stays as it is.
const TurnState kNeedsTold = state::Needs{"Send it?", std::string("told "), false, false};
const TurnState kWaiting = state::Waiting{"Mail to Ana"};

// One event of every kind (Pending and GateKeyPressed in both forms).
std::vector<TurnEvent> all_events() {
  // Twenty values for eighteen kinds, as two kinds have two forms. The payloads must match those
  // used in table(), because CoversEveryPair looks events up by their text, payload included. A
  // new kind of event is checked for coverage only once it is listed here.
  return {input::Press{},
          input::Endpoint{},
          input::Transcript{"two ", "thr"},
          input::Reply{" more"},
          input::Told{"told"},
          input::AudioStarted{},
          input::Acting{"searching"},
          input::Insert{"ins"},
          input::Draft{"dr"},
          input::Needs{"need?"},
          input::Pending{"line"},
          input::Pending{std::nullopt},
          input::GateKeyPressed{true},
          input::GateKeyPressed{false},
          input::Finished{},
          input::PlaybackDone{},
          input::Timeout{},
          input::Reconnecting{"rec"},
          input::Reconnected{},
          input::Failed{"boom"}};
}

// Written out by hand instead of calling start_effects(), so a change to the library's list shows
// up as failing rows.
Effects start_list() {
  return {effect::OpenStream{}, effect::SendContext{}, effect::StartCapture{}, effect::Ulo{P::Listening},
          effect::Line{""}};
}
// For a press in Thinking, Speaking or Needs: the old turn's audio and stream are ended before a
// new stream is opened. Waiting uses start_list alone, because each way into it from Needs has
// already closed the stream.
Effects restart_list() {
  Effects e{effect::StopAudio{}, effect::CloseStream{}};
  for (auto& x : start_list()) e.push_back(x);
  return e;
}
// One list serves the four states that react to Failed, so StopCapture is expected even in
// Thinking, where capture has already stopped. The failure text stays as the line at Idle, and
// AskPending looks for a gate that is still open.
Effects failed_list(const std::string& t) {
  return {effect::StopCapture{}, effect::StopAudio{}, effect::CloseStream{},
          effect::Ulo{P::Idle},  effect::Line{t},     effect::AskPending{}};
}

// Events that do nothing in a state: each becomes a row expecting the state unchanged, no effect.
void noop(std::vector<Row>& rows, const std::string& name, const TurnState& s, std::vector<TurnEvent> events) {
  // The parts of a braced list are evaluated left to right, so event_name reads e before it is
  // moved into the row. Constructor arguments in parentheses would not promise that order.
  for (auto& e : events)
    rows.push_back({name + " ignores " + std::string(event_name(e)), s, std::move(e), std::nullopt, {}});
}

// Built anew on each call, because both table tests use it. A state may appear with several values
// where its flags change the answer, as Speaking and Needs do.
std::vector<Row> table() {
  std::vector<Row> r;
  // Idle
  r.push_back({"idle press", kIdle, input::Press{}, state::Listening{"", ""}, start_list()});
  // A told reply opens no stream and starts no capture: BeginTold takes the place of the start
  // list and the turn begins in Speaking. The text reaches the panel as an ordinary Reply.
  r.push_back(
      {"idle told",
       kIdle,
       input::Told{"told"},
       state::Speaking{"told", false, false},
       {effect::BeginTold{}, effect::Ulo{P::Speaking}, effect::Line{"told"}, effect::Panel{signal::Reply{"told"}}}});
  // A draft is passed on with its text in all six states and never changes the state.
  r.push_back({"idle draft", kIdle, input::Draft{"dr"}, std::nullopt, {effect::Draft{"dr"}}});
  // With no turn running there is nothing to finish, so the line leads to Waiting and not to
  // Needs.
  r.push_back({"idle pending line",
               kIdle,
               input::Pending{"line"},
               state::Waiting{"line"},
               {effect::Ulo{P::NeedsYou}, effect::Line{"line"}, effect::Panel{signal::Needs{"line"}}}});
  // Idle is the only state that acts on Timeout. A timer that fires after a new turn has begun
  // therefore cannot wipe that turn's line.
  r.push_back({"idle timeout", kIdle, input::Timeout{}, std::nullopt, {effect::Ulo{P::Idle}, effect::Line{""}}});
  // Replies, audio, Finished and Failed can still arrive from a turn that is over; none of them
  // may wake Idle. A Needs event is taken only in Thinking and Speaking.
  noop(r, "idle", kIdle,
       {input::Endpoint{}, input::Transcript{"two ", "thr"}, input::Reply{" more"}, input::AudioStarted{},
        input::Acting{"searching"}, input::Insert{"ins"}, input::Needs{"need?"}, input::Pending{std::nullopt},
        input::GateKeyPressed{true}, input::GateKeyPressed{false}, input::Finished{}, input::PlaybackDone{},
        input::Reconnecting{"rec"}, input::Reconnected{}, input::Failed{"boom"}});

  // Listening
  r.push_back({"listening press",
               kListening,
               input::Press{},
               state::Thinking{"one "},
               {effect::StopCapture{}, effect::EndStream{}, effect::Ulo{P::Thinking}}});
  // Differs from a press by one effect: there is no EndStream. The unsettled "tw" is dropped in
  // both cases.
  r.push_back({"listening endpoint",
               kListening,
               input::Endpoint{},
               state::Thinking{"one "},
               {effect::StopCapture{}, effect::Ulo{P::Thinking}}});
  // "one " and "two " settle as "one two ", the tail "tw" gives way to "thr", and the line shows
  // both joined: "one two thr".
  r.push_back({"listening transcript",
               kListening,
               input::Transcript{"two ", "thr"},
               state::Listening{"one two ", "thr"},
               {effect::Line{"one two thr"}}});
  // Inserted text goes straight through and leaves the transcript alone. Idle and Waiting ignore
  // it.
  r.push_back({"listening insert", kListening, input::Insert{"ins"}, std::nullopt, {effect::Insert{"ins"}}});
  r.push_back({"listening draft", kListening, input::Draft{"dr"}, std::nullopt, {effect::Draft{"dr"}}});
  // Capture is still running here, so it is stopped before the stream is closed. The later states
  // skip that step on Finished.
  r.push_back(
      {"listening finished",
       kListening,
       input::Finished{},
       kIdle,
       {effect::StopCapture{}, effect::CloseStream{}, effect::Ulo{P::Idle}, effect::Line{""}, effect::AskPending{}}});
  // Only the presence changes to Thinking; the state stays Listening, so the settled text survives
  // the break and capture is not stopped.
  r.push_back({"listening reconnecting",
               kListening,
               input::Reconnecting{"rec"},
               std::nullopt,
               {effect::Ulo{P::Thinking}, effect::Line{"rec"}}});
  // Puts back the presence and clears the notice. The heard text is not shown again here; the next
  // transcript redraws the whole line from the state.
  r.push_back({"listening reconnected",
               kListening,
               input::Reconnected{},
               std::nullopt,
               {effect::Ulo{P::Listening}, effect::Line{""}}});
  // The text heard so far is lost with the turn, and the line shows "boom" instead.
  r.push_back({"listening failed", kListening, input::Failed{"boom"}, kIdle, failed_list("boom")});
  // A pending line does not take over a running turn. The rows that end Listening carry
  // AskPending, so it is asked for again at Idle.
  noop(r, "listening", kListening,
       {input::Reply{" more"}, input::Told{"told"}, input::AudioStarted{}, input::Acting{"searching"},
        input::Needs{"need?"}, input::Pending{"line"}, input::Pending{std::nullopt}, input::GateKeyPressed{true},
        input::GateKeyPressed{false}, input::PlaybackDone{}, input::Timeout{}});

  // Thinking
  r.push_back({"thinking press", kThinking, input::Press{}, state::Listening{"", ""}, restart_list()});
  // Thinking keeps no tail, so only the settled part "two " is added and "thr" is dropped from
  // both state and line.
  r.push_back({"thinking transcript",
               kThinking,
               input::Transcript{"two ", "thr"},
               state::Thinking{"heard two "},
               {effect::Line{"heard two "}}});
  // The reply starts a text of its own: "heard " is not carried over. Both flags start false, as
  // no audio has been reported yet.
  r.push_back({"thinking reply",
               kThinking,
               input::Reply{" more"},
               state::Speaking{" more", false, false},
               {effect::Ulo{P::Speaking}, effect::Line{" more"}, effect::Panel{signal::Reply{" more"}}}});
  // Audio may come before any text. The reply text is then empty, and no Line is sent, so the line
  // on show is not blanked.
  r.push_back({"thinking audio",
               kThinking,
               input::AudioStarted{},
               state::Speaking{"", true, false},
               {effect::Ulo{P::Speaking}}});
  // The presence changes but the state does not, so the heard text is still there if another
  // transcript comes.
  r.push_back({"thinking acting",
               kThinking,
               input::Acting{"searching"},
               std::nullopt,
               {effect::Ulo{P::Acting}, effect::Line{"searching"}, effect::Panel{signal::Acting{"searching"}}}});
  // Same pass-through as in Listening, without touching the heard text.
  r.push_back({"thinking insert", kThinking, input::Insert{"ins"}, std::nullopt, {effect::Insert{"ins"}}});
  r.push_back({"thinking draft", kThinking, input::Draft{"dr"}, std::nullopt, {effect::Draft{"dr"}}});
  // The question replaces the heard text, and the told text stays empty, so replies that follow
  // are not shown.
  r.push_back({"thinking needs",
               kThinking,
               input::Needs{"need?"},
               state::Needs{"need?", std::nullopt, false, false},
               {effect::Ulo{P::NeedsYou}, effect::Line{"need?"}, effect::Panel{signal::Needs{"need?"}}}});
  // A turn that ends without a reply clears the line. No StopAudio is needed because audio would
  // have moved the state to Speaking.
  r.push_back({"thinking finished",
               kThinking,
               input::Finished{},
               kIdle,
               {effect::CloseStream{}, effect::Ulo{P::Idle}, effect::Line{""}, effect::AskPending{}}});
  // The presence is already Thinking, so only the line changes. For the same reason Reconnected
  // has nothing to put back and is ignored in this state.
  r.push_back({"thinking reconnecting", kThinking, input::Reconnecting{"rec"}, std::nullopt, {effect::Line{"rec"}}});
  // The heard text is dropped; only the failure text remains on the line.
  r.push_back({"thinking failed", kThinking, input::Failed{"boom"}, kIdle, failed_list("boom")});
  // An Endpoint that arrives just after a press finds the state already Thinking and must not stop
  // capture a second time.
  noop(r, "thinking", kThinking,
       {input::Endpoint{}, input::Told{"told"}, input::Pending{"line"}, input::Pending{std::nullopt},
        input::GateKeyPressed{true}, input::GateKeyPressed{false}, input::PlaybackDone{}, input::Timeout{},
        input::Reconnected{}});

  // Speaking
  r.push_back({"speaking press", kSpeakingAudio, input::Press{}, state::Listening{"", ""}, restart_list()});
  // Line and panel get the whole text, "Hi" and " more" as "Hi more", not just the new piece.
  // Sending the presence each time also brings it back to Speaking after an Acting event.
  r.push_back({"speaking reply",
               kSpeakingAudio,
               input::Reply{" more"},
               state::Speaking{"Hi more", true, false},
               {effect::Ulo{P::Speaking}, effect::Line{"Hi more"}, effect::Panel{signal::Reply{"Hi more"}}}});
  // A late reply must not clear the finished flag. PlaybackDone is ignored while that flag is
  // false, so the turn would then miss its way back to Idle.
  r.push_back({"speaking reply keeps finished",
               kSpeakingDone,
               input::Reply{" more"},
               state::Speaking{"Hi more", true, true},
               {effect::Ulo{P::Speaking}, effect::Line{"Hi more"}, effect::Panel{signal::Reply{"Hi more"}}}});
  // No effect is visible, but the flag decides what Finished does later: wait for playback or go
  // to Idle at once.
  r.push_back({"speaking audio", kSpeaking, input::AudioStarted{}, state::Speaking{"Hi", true, false}, {}});
  // The line shows "searching" while the state still holds "Hi", so the next reply continues the
  // text instead of starting over.
  r.push_back({"speaking acting",
               kSpeaking,
               input::Acting{"searching"},
               std::nullopt,
               {effect::Ulo{P::Acting}, effect::Line{"searching"}, effect::Panel{signal::Acting{"searching"}}}});
  r.push_back({"speaking insert", kSpeaking, input::Insert{"ins"}, std::nullopt, {effect::Insert{"ins"}}});
  r.push_back({"speaking draft", kSpeaking, input::Draft{"dr"}, std::nullopt, {effect::Draft{"dr"}}});
  // The reply text is dropped but the audio flag goes along, since sound may still be playing and
  // Finished in Needs has to wait for it.
  r.push_back({"speaking needs keeps audio",
               kSpeakingAudio,
               input::Needs{"need?"},
               state::Needs{"need?", std::nullopt, true, false},
               {effect::Ulo{P::NeedsYou}, effect::Line{"need?"}, effect::Panel{signal::Needs{"need?"}}}});
  // The finished flag starts again at false, so the new state needs a Finished of its own before
  // PlaybackDone can move it to Waiting.
  r.push_back({"speaking needs clears finished",
               kSpeakingDone,
               input::Needs{"need?"},
               state::Needs{"need?", std::nullopt, true, false},
               {effect::Ulo{P::NeedsYou}, effect::Line{"need?"}, effect::Panel{signal::Needs{"need?"}}}});
  // The stream closes now, but the state stays Speaking with its finished flag set, because the
  // sound already received is still playing.
  r.push_back({"speaking finished with audio",
               kSpeakingAudio,
               input::Finished{},
               kSpeakingDone,
               {effect::CloseStream{}, effect::EndAudio{}}});
  // No PlaybackDone is to be expected without audio, so the turn ends here. The line keeps the
  // reply "Hi" instead of being cleared.
  r.push_back({"speaking finished without audio",
               kSpeaking,
               input::Finished{},
               kIdle,
               {effect::CloseStream{}, effect::Ulo{P::Idle}, effect::Line{"Hi"}, effect::AskPending{}}});
  // CloseStream is missing because Finished has already closed the stream.
  r.push_back({"speaking playback done",
               kSpeakingDone,
               input::PlaybackDone{},
               kIdle,
               {effect::Ulo{P::Idle}, effect::Line{"Hi"}, effect::AskPending{}}});
  // Playback can run dry between two pieces of a reply. Until Finished has come this must not end
  // the turn.
  r.push_back({"speaking playback before finished", kSpeakingAudio, input::PlaybackDone{}, std::nullopt, {}});
  // The reply text gives way to "boom". StopAudio is expected although this state has its audio
  // flag off.
  r.push_back({"speaking failed", kSpeaking, input::Failed{"boom"}, kIdle, failed_list("boom")});
  // Transcripts are ignored from here on, so late speech text cannot overwrite the reply on the
  // line.
  noop(r, "speaking", kSpeakingAudio,
       {input::Endpoint{}, input::Transcript{"two ", "thr"}, input::Told{"told"}, input::Pending{"line"},
        input::Pending{std::nullopt}, input::GateKeyPressed{true}, input::GateKeyPressed{false}, input::Timeout{},
        input::Reconnecting{"rec"}, input::Reconnected{}});

  // Needs
  r.push_back({"needs press", kNeeds, input::Press{}, state::Listening{"", ""}, restart_list()});
  // "told " and " more" join with both spaces kept. Only the panel is updated: the line has to go
  // on showing the question "Send it?".
  r.push_back({"needs reply with told",
               kNeedsTold,
               input::Reply{" more"},
               state::Needs{"Send it?", std::string("told  more"), false, false},
               {effect::Panel{signal::Reply{"told  more"}}}});
  // Without a told text the reply belongs to the turn that raised the question, and it is dropped
  // without any effect.
  r.push_back({"needs reply without told", kNeeds, input::Reply{" more"}, std::nullopt, {}});
  // Records the audio so that Finished waits for playback; the question stays on show.
  r.push_back({"needs audio", kNeeds, input::AudioStarted{}, kNeedsAudio, {}});
  r.push_back({"needs insert", kNeeds, input::Insert{"ins"}, std::nullopt, {effect::Insert{"ins"}}});
  r.push_back({"needs draft", kNeeds, input::Draft{"dr"}, std::nullopt, {effect::Draft{"dr"}}});
  // The turn is cut short: audio and stream are ended, the told text is dropped and the new line
  // replaces "Send it?".
  r.push_back({"needs pending line",
               kNeedsTold,
               input::Pending{"line"},
               state::Waiting{"line"},
               {effect::StopAudio{}, effect::CloseStream{}, effect::Ulo{P::NeedsYou}, effect::Line{"line"},
                effect::Panel{signal::Needs{"line"}}}});
  // No AskPending follows on this way to Idle, because the event itself has just said that nothing
  // is pending. GateDone tells the panel that the question is settled.
  r.push_back({"needs pending none",
               kNeeds,
               input::Pending{std::nullopt},
               kIdle,
               {effect::StopAudio{}, effect::CloseStream{}, effect::Ulo{P::Idle}, effect::Line{""},
                effect::Panel{signal::GateDone{}}}});
  // The key only sends the answer. The gate stays open until a Pending event reports the outcome,
  // so a second key press would send a second answer.
  r.push_back({"needs yes key", kNeeds, input::GateKeyPressed{true}, std::nullopt, {effect::Answer{true}}});
  r.push_back({"needs no key", kNeeds, input::GateKeyPressed{false}, std::nullopt, {effect::Answer{false}}});
  // As in Speaking, the stream closes and the state waits with its finished flag set.
  r.push_back({"needs finished with audio",
               kNeedsAudio,
               input::Finished{},
               kNeedsDone,
               {effect::CloseStream{}, effect::EndAudio{}}});
  // The question is still open, so the turn ends in Waiting and not in Idle. Presence and line
  // already show it and are not sent again; the told text is dropped.
  r.push_back({"needs finished without audio",
               kNeedsTold,
               input::Finished{},
               state::Waiting{"Send it?"},
               {effect::CloseStream{}}});
  // Nothing is left to do: the stream was closed at Finished, and the question is already on show.
  r.push_back({"needs playback done", kNeedsDone, input::PlaybackDone{}, state::Waiting{"Send it?"}, {}});
  r.push_back({"needs playback before finished", kNeedsAudio, input::PlaybackDone{}, std::nullopt, {}});
  // The gate line goes with the failed turn. AskPending at the end of the list can bring it back,
  // as Idle turns a pending line into Waiting.
  r.push_back({"needs failed", kNeeds, input::Failed{"boom"}, kIdle, failed_list("boom")});
  // PlaybackDone is here because this state has no finished flag set. A second Needs event does
  // not replace the question on show.
  noop(r, "needs", kNeedsTold,
       {input::Endpoint{}, input::Transcript{"two ", "thr"}, input::Told{"told"}, input::Acting{"searching"},
        input::Needs{"need?"}, input::PlaybackDone{}, input::Timeout{}, input::Reconnecting{"rec"},
        input::Reconnected{}});

  // Waiting
  r.push_back({"waiting press", kWaiting, input::Press{}, state::Listening{"", ""}, start_list()});
  // Unlike Idle, this goes to Needs and not to Speaking, so the gate keys keep working while the
  // told reply runs. No Line is sent, because "Mail to Ana" must stay visible.
  r.push_back({"waiting told",
               kWaiting,
               input::Told{"told"},
               state::Needs{"Mail to Ana", std::string("told"), false, false},
               {effect::BeginTold{}, effect::Ulo{P::NeedsYou}, effect::Panel{signal::Reply{"told"}}}});
  r.push_back({"waiting draft", kWaiting, input::Draft{"dr"}, std::nullopt, {effect::Draft{"dr"}}});
  // The newer line replaces the old one. No turn is running, so there is no audio or stream to
  // end, unlike the same event in Needs.
  r.push_back({"waiting pending line",
               kWaiting,
               input::Pending{"line"},
               state::Waiting{"line"},
               {effect::Ulo{P::NeedsYou}, effect::Line{"line"}, effect::Panel{signal::Needs{"line"}}}});
  // Here too Idle is reached without AskPending, as the answer is already known.
  r.push_back({"waiting pending none",
               kWaiting,
               input::Pending{std::nullopt},
               kIdle,
               {effect::Ulo{P::Idle}, effect::Line{""}, effect::Panel{signal::GateDone{}}}});
  // The answer can be given after the turn has ended; the state again waits for Pending to report
  // the outcome.
  r.push_back({"waiting yes key", kWaiting, input::GateKeyPressed{true}, std::nullopt, {effect::Answer{true}}});
  r.push_back({"waiting no key", kWaiting, input::GateKeyPressed{false}, std::nullopt, {effect::Answer{false}}});
  // Finished, Failed and the replies belong to a turn that is already over, so the question must
  // survive them.
  noop(r, "waiting", kWaiting,
       {input::Endpoint{}, input::Transcript{"two ", "thr"}, input::Reply{" more"}, input::AudioStarted{},
        input::Acting{"searching"}, input::Insert{"ins"}, input::Needs{"need?"}, input::Finished{},
        input::PlaybackDone{}, input::Timeout{}, input::Reconnecting{"rec"}, input::Reconnected{},
        input::Failed{"boom"}});
  return r;
}

// Gives readable lists for failure messages and for the walks below; an empty list gives "[]".
std::string list_text(const Effects& fx) {
  std::string out = "[";
  // The parentheses are needed: + binds tighter than ?:, so without them each item after the first
  // would add only its comma.
  for (std::size_t i = 0; i < fx.size(); ++i) out += (i ? ", " : "") + debug_text(fx[i]);
  return out + "]";
}

TEST(TurnTable, EveryStateAndEvent) {
  auto rows = table();
  for (auto& row : rows) {
    // Names the row in the output of any check that fails inside this pass of the loop.
    SCOPED_TRACE(row.what);
    // An empty target stands for the starting state, so rows without a change need not repeat it.
    TurnState expected = row.to ? *row.to : row.from;
    auto step = turn_step(row.from, row.event);
    // The text check prints a readable difference; the comparison below it also catches a field
    // that the text does not show. The effects are checked in the same two ways.
    EXPECT_EQ(debug_text(step.state), debug_text(expected));
    EXPECT_TRUE(step.state == expected);
    EXPECT_EQ(list_text(step.effects), list_text(row.effects));
    EXPECT_TRUE(step.effects == row.effects);
  }
}

// The table answers all 18 events in all 6 states (both forms of Pending and of the gate key),
// so a state that forgot an event fails here rather than passing by omission.
TEST(TurnTable, CoversEveryPair) {
  // Keyed by the state's index and the event's text. Speaking with and without audio therefore
  // counts as one state, while Pending with a line and Pending without one count as two events.
  std::set<std::pair<std::size_t, std::string>> seen;
  for (auto& row : table()) seen.insert({row.from.index(), debug_text(row.event)});
  // The bound comes from the variant, so a new state is demanded here without an edit. Today that
  // is 6 states by 20 event values, 120 lookups.
  for (std::size_t s = 0; s < std::variant_size_v<TurnState>; ++s)
    for (auto& e : all_events())
      EXPECT_TRUE(seen.count({s, debug_text(e)})) << "state " << s << " event " << debug_text(e);
}

// Checks start_effects() itself, which other code can call directly, while the press rows check
// what turn_step returns.
TEST(TurnTable, StartListIsFixed) {
  EXPECT_EQ(list_text(start_effects()), "[OpenStream, SendContext, StartCapture, Ulo(Listening), Line(\"\")]");
}

// The walks that need more than one step.
TEST(TurnWalk, TranscriptThenPressKeepsHeard) {
  // An empty settled part leaves "one " alone and only fills the tail.
  auto s = turn_step(state::Listening{"one ", ""}, input::Transcript{"", "two"});
  EXPECT_TRUE(s.state == TurnState(state::Listening{"one ", "two"}));
  EXPECT_EQ(list_text(s.effects), "[Line(\"one two\")]");
  // The press drops the unsettled "two". Moving the state out is harmless, since s is overwritten
  // with the result.
  s = turn_step(std::move(s.state), input::Press{});
  EXPECT_TRUE(s.state == TurnState(state::Thinking{"one "}));
  EXPECT_EQ(list_text(s.effects), "[StopCapture, EndStream, Ulo(Thinking)]");
}

TEST(TurnWalk, AudioThenReplyGivesReplyTextOnly) {
  // Leaves an empty reply text with audio on; the heard "q" must not turn up in the reply below.
  auto s = turn_step(state::Thinking{"q"}, input::AudioStarted{});
  s = turn_step(std::move(s.state), input::Reply{"Hello"});
  EXPECT_TRUE(s.state == TurnState(state::Speaking{"Hello", true, false}));
  s = turn_step(std::move(s.state), input::Reply{" there"});
  EXPECT_EQ(list_text(s.effects), "[Ulo(Speaking), Line(\"Hello there\"), Panel(Reply(\"Hello there\"))]");
  s = turn_step(std::move(s.state), input::PlaybackDone{});  // before Finished: nothing
  EXPECT_TRUE(s.effects.empty());
  // The audio flag set in the first step has survived two replies, so Finished waits for playback.
  s = turn_step(std::move(s.state), input::Finished{});
  EXPECT_EQ(list_text(s.effects), "[CloseStream, EndAudio]");
  // The same event that did nothing before Finished now ends the turn, and the full reply stays on
  // the line.
  s = turn_step(std::move(s.state), input::PlaybackDone{});
  EXPECT_TRUE(is_idle(s.state));
  EXPECT_EQ(list_text(s.effects), "[Ulo(Idle), Line(\"Hello there\"), AskPending]");
}

TEST(TurnWalk, ToldFromWaitingKeepsTheGateLine) {
  auto s = turn_step(state::Waiting{"Mail"}, input::Told{"a"});
  // "a" came as the told text and "b" is added to it. The effects hold no Line, so "Mail" stays on
  // show.
  s = turn_step(std::move(s.state), input::Reply{"b"});
  EXPECT_EQ(list_text(s.effects), "[Panel(Reply(\"ab\"))]");
  s = turn_step(std::move(s.state), input::GateKeyPressed{true});
  EXPECT_EQ(list_text(s.effects), "[Answer(true)]");
  // Answering did not change the state, so Finished still finds Needs without audio and returns to
  // the first gate line.
  s = turn_step(std::move(s.state), input::Finished{});
  EXPECT_TRUE(s.state == TurnState(state::Waiting{"Mail"}));
}

// ---------------------------------------------------------------------------------------------
// Modes

TEST(TurnMode, NamesAndQueries) {
  struct Case {
    Mode mode;
    std::string name, query;
  };
  // Name and query differ on purpose of their readers: Normal is "chat" and Record is "note" in
  // the query. Feedback does not tell the query which mode it holds.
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
  // The held mode sits behind a pointer, so a memberwise copy of that pointer would make both
  // modes share one object.
  Mode b = a;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.held(), b.held());  // its own allocation
  EXPECT_FALSE(Mode::record("n1") == Mode::record("n2"));
  // Equality has to follow the held mode, not stop at the kind or compare addresses.
  EXPECT_FALSE(Mode::feedback(Mode::normal()) == Mode::feedback(Mode::dictate()));
  EXPECT_FALSE(Mode::normal() == Mode::meeting());
  Mode c;
  c = a;
  // Overwrites the source after the assignment: c must still print its own Record("n1") inside
  // Feedback.
  a = Mode::normal();
  EXPECT_EQ(debug_text(c), "Feedback(Record(\"n1\"))");
}

TEST(TurnMode, HeldModeAndFeedbackReturn) {
  // Feedback is never wrapped in feedback; an empty result says the mode is already held.
  EXPECT_FALSE(held_mode(Mode::feedback(Mode::normal())));
  auto h = held_mode(Mode::record("id-1"));
  // ASSERT stops the test here, so the next line cannot dereference an empty optional.
  ASSERT_TRUE(h);
  EXPECT_TRUE(*h == Mode::feedback(Mode::record("id-1")));

  Mode fb = Mode::feedback(Mode::dictate());
  // The arguments are idle before the step, idle after it, and the mode. Only an arrival at Idle
  // in feedback mode gives a mode back, and that is the held one.
  auto back = feedback_return(false, true, fb);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == Mode::dictate());
  EXPECT_FALSE(feedback_return(true, true, fb));    // Timeout in Idle
  EXPECT_FALSE(feedback_return(false, false, fb));  // still in a turn
  // Leaving Idle is the start of the feedback turn, so the mode has to stay.
  EXPECT_FALSE(feedback_return(true, false, fb));
  // The arrival is right but the mode holds nothing to return to.
  EXPECT_FALSE(feedback_return(false, true, Mode::dictate()));
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(TurnText, Forms) {
  EXPECT_EQ(debug_text(TurnEffect(effect::Ulo{P::NeedsYou})), "Ulo(NeedsYou)");
  EXPECT_EQ(debug_text(TurnEffect(effect::Panel{signal::GateDone{}})), "Panel(GateDone)");
  EXPECT_EQ(debug_text(TurnEffect(effect::Answer{true})), "Answer(true)");
  EXPECT_EQ(debug_text(TurnEffect(effect::OpenStream{})), "OpenStream");
  EXPECT_EQ(debug_text(TurnEffect(effect::AskPending{})), "AskPending");
  // A quote inside the text is escaped, so the end of the text stays clear in a log line. The raw
  // string shows the output exactly as printed.
  EXPECT_EQ(debug_text(TurnEffect(effect::Panel{signal::Reply{"say \"hi\""}})), R"(Panel(Reply("say \"hi\"")))");
  // The backslash is doubled, the newline becomes \n, and the control character is written in hex
  // without leading zeros.
  EXPECT_EQ(debug_text(TurnEffect(effect::Line{"a\\b\nc\x01"})), R"(Line("a\\b\nc\u{1}"))");
  // Printable letters beyond ASCII stay as they are, so the escaping has to work on characters and
  // not on single bytes.
  EXPECT_EQ(debug_text(TurnEffect(effect::Draft{"grüße"})), "Draft(\"grüße\")");
  // C1 controls are controls as well: U+0085 (NEXT LINE) and U+009B (CSI) come out escaped.
  EXPECT_EQ(debug_text(TurnEffect(effect::Line{"a\u0085b\u009b\u00a0"})), "Line(\"a\\u{85}b\\u{9b}\u00a0\")");
  EXPECT_EQ(debug_text(Mode::feedback(Mode::dictate())), "Feedback(Dictate)");
  EXPECT_EQ(debug_text(Mode::record("9f1c")), "Record(\"9f1c\")");
  EXPECT_EQ(debug_text(Mode::meeting()), "Meeting");
  EXPECT_EQ(debug_text(Mode::normal()), "Normal");
  // This form is lower case with a hyphen, unlike the NeedsYou of debug_text, so the two are not
  // interchangeable.
  EXPECT_EQ(presence_name(P::NeedsYou), "needs-you");
  EXPECT_EQ(signal_kind(signal::GateDone{}), "gate-done");
}

}  // namespace
