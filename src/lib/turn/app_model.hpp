#pragma once
// The application's model: one value holding everything the main loop decides (the turn, the
// mode, the gate, the shared flags, the generation, the told count), one message type, one pure
// step and one effect type, in the shape of `turn_step`.
//
// The main loop (lib/core/loop.hpp) is the only code that runs `app_step`. It reads the values
// other parts see (the mode, the flags, the gate's two flags) from their cells into the model,
// steps one message (a message of the main queue, or a post of a key, a command or the update
// flow), publishes what the step changed, and carries out the effects in order:
//
//   auto [next, first, effects] = app_step(std::move(model), app_msg::Main{msg(input::Press{}), true});
//
// `first` holds the effects that must all succeed before the step counts (a mode change is told
// to the page and written down before the new mode is published; one that throws cancels the
// step).
//
// Standard library and the turn only: every rule is a row of a table test.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/turn/turn.hpp"

namespace ulo_lib::turn {

// How long the line of an installed update ("… installed, restarting") stays on the screen before
// the restart: its few words read in about a second, and the restart still follows the install
// at once for someone who looks away.
inline constexpr std::chrono::milliseconds kRestartLineShown{1500};

// Flags that other parts read.
struct Flags {
  bool busy = false;             // the turn is neither Idle nor Waiting
  bool listening = false;        // the turn is Listening
  bool relisten = false;         // the mode changed while listening: listen again once idle
  bool restart_pending = false;  // an installed update waits for the turn to come to rest
  bool operator==(const Flags&) const = default;
};

// The action gate as the loop sees it.
struct GateModel {
  bool at_gate = false;    // Needs or Waiting: the gate's answer keys are wanted
  bool editing = false;    // the user edits the confirmation box
  bool answering = false;  // a key answer is in flight (the loop's own: never published)
  bool operator==(const GateModel&) const = default;
};

struct AppModel {
  TurnState turn = state::Idle{};
  Mode mode;  // the conversation mode
  GateModel gate;
  Flags flags;
  std::uint64_t gen = 0;   // raised by every OpenStream and BeginTold, never lowered
  std::uint64_t told = 0;  // `Told` messages stepped, taken or not
  bool operator==(const AppModel&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Messages

// What the keys, the commands, the update flow and the answer's task post to the loop
// (lib/core/post.hpp). The rules the loop applies around a turn's step are the step's own: no
// poster can ask for them.
namespace post_msg {
// A key or the page asks for a mode.
struct SetMode {
  Mode wanted;
  bool operator==(const SetMode&) const = default;
};
// The mode read from the settings file at start.
struct ModeRead {
  Mode mode;
  bool operator==(const ModeRead&) const = default;
};
// The feedback ball.
struct FeedbackClick {
  bool operator==(const FeedbackClick&) const = default;
};
// The confirmation box entered (true) or left its edit mode.
struct Editing {
  bool on = false;
  bool operator==(const Editing&) const = default;
};
// An update is installed: restart now unless the turn is busy (then once it comes to rest). The
// caption lines for either case.
struct UpdateInstalled {
  std::string restarting_line;
  std::string waiting_line;
  bool operator==(const UpdateInstalled&) const = default;
};
// The line of an installed update has been on the screen its while: restart now unless a turn
// started meanwhile (then once it comes to rest).
struct RestartDue {
  bool operator==(const RestartDue&) const = default;
};
// A key answer's task has ended: the next gate key answers again.
struct AnswerDone {
  bool operator==(const AnswerDone&) const = default;
};
}  // namespace post_msg
using CoreMsg = std::variant<post_msg::SetMode, post_msg::ModeRead, post_msg::FeedbackClick, post_msg::Editing,
                             post_msg::UpdateInstalled, post_msg::RestartDue, post_msg::AnswerDone>;

namespace app_msg {
// One message of the main queue. `session`: someone is signed in (only `Press` asks).
struct Main {
  Msg msg;
  bool session = true;
  bool operator==(const Main&) const = default;
};
}  // namespace app_msg
using AppMsg = std::variant<app_msg::Main, CoreMsg>;

// ---------------------------------------------------------------------------------------------
// Effects

namespace app_effect {
// One effect of the turn's step, with the generation in force when it runs (an OpenStream or a
// BeginTold carries the one it raised).
struct Turn {
  TurnEffect effect;
  std::uint64_t gen = 0;
  bool operator==(const Turn&) const = default;
};
// A turn effect that is logged like every other but not carried out: a key answer while one is
// in flight.
struct Skipped {
  TurnEffect effect;
  bool operator==(const Skipped&) const = default;
};
// The listen key without a session: the sign-in state on the ulo and its caption.
struct AskSignIn {
  bool operator==(const AskSignIn&) const = default;
};
// Starts the browser sign-in (nothing when one runs).
struct StartSignIn {
  bool operator==(const StartSignIn&) const = default;
};
// Arms the caption's clear-line timer stamped with `gen`.
struct ArmLineTimer {
  std::uint64_t gen = 0;
  bool operator==(const ArmLineTimer&) const = default;
};
// Fetches the waiting action for the confirmation box.
struct ShowBox {
  bool operator==(const ShowBox&) const = default;
};
// Brings the gate keys' registration in line with the published flags.
struct ApplyGateKeys {
  bool operator==(const ApplyGateKeys&) const = default;
};
// The turn came to Idle from elsewhere: it has let go of its speech, its link and its voice
// model, so the heap's free pages go back to the system instead of waiting for the next turn.
struct GiveBackMemory {
  bool operator==(const GiveBackMemory&) const = default;
};
// The told count moved: publish it, which answers the watch socket's offer.
struct PublishTold {
  std::uint64_t count = 0;
  bool operator==(const PublishTold&) const = default;
};
// An info line of the log.
struct Log {
  std::string text;
  bool operator==(const Log&) const = default;
};
// "ulo:mode" with the mode.
struct EmitMode {
  Mode mode;
  bool operator==(const EmitMode&) const = default;
};
// An empty "ulo:line", without the clear-line timer.
struct ClearLine {
  bool operator==(const ClearLine&) const = default;
};
// Writes the mode's name to the "mode" settings file (a failure is logged, the mode still changes).
struct KeepMode {
  Mode mode;
  bool operator==(const KeepMode&) const = default;
};
// Puts `Press` on the main queue without waiting (a full queue drops it).
struct Press {
  bool operator==(const Press&) const = default;
};
// Puts `Press` on the main queue, waiting for room: left to the poster, who awaits it.
struct PressAndWait {
  bool operator==(const PressAndWait&) const = default;
};
// The round window takes (true) or gives up the keyboard.
struct Focusable {
  bool on = false;
  bool operator==(const Focusable&) const = default;
};
// A caption line with its clear-line timer (no generation).
struct Line {
  std::string text;
  bool operator==(const Line&) const = default;
};
// Restarts the program.
struct Restart {
  bool operator==(const Restart&) const = default;
};
// Restarts once `after` has passed, by a `RestartDue` then: left to the poster, who waits (and
// gives up the restart when the program ends meanwhile).
struct RestartLater {
  std::chrono::milliseconds after{0};
  bool operator==(const RestartLater&) const = default;
};
}  // namespace app_effect
using AppEffect =
    std::variant<app_effect::Turn, app_effect::Skipped, app_effect::AskSignIn, app_effect::StartSignIn,
                 app_effect::ArmLineTimer, app_effect::ShowBox, app_effect::ApplyGateKeys, app_effect::GiveBackMemory,
                 app_effect::PublishTold, app_effect::Log, app_effect::EmitMode, app_effect::ClearLine,
                 app_effect::KeepMode, app_effect::Press, app_effect::PressAndWait, app_effect::Focusable,
                 app_effect::Line, app_effect::Restart, app_effect::RestartLater>;

// ---------------------------------------------------------------------------------------------
// The step

struct AppStep {
  AppModel model;
  std::vector<AppEffect> first;    // all carried out before the model is published; one that throws cancels the step
  std::vector<AppEffect> effects;  // carried out after it, in order; one that throws costs itself only
};

// One message: the next model and its effects. A main-queue message stamped with another
// generation changes nothing. Without a session `Press` only asks for the sign-in. Otherwise the
// turn's step; then, from its new state, the flags (busy and listening, the relisten request,
// the box, the gate), the turn's effects in their order, and on arrival at idle the memory and
// the feedback return; the told count; the restart at rest.
AppStep app_step(AppModel model, AppMsg msg);

// What one step of the turn means for the rules around it.
struct TurnMove {
  bool busy = false;       // neither Idle nor Waiting
  bool listening = false;  // Listening
  bool too_late = false;   // Speaking or Needs: a relisten request came too late
  bool idle = false;       // Idle: a relisten request is taken
  bool show_box = false;   // a `Needs` event left the turn in Needs
  bool at_gate = false;    // Needs or Waiting
  bool arrived = false;    // came to Idle from another state
  bool told = false;       // the event was `Told`
  bool at_rest = false;    // Idle or Waiting
  bool operator==(const TurnMove&) const = default;
};
// From whether the turn was Idle before, whether the event was `Told` or `Needs`, and the state
// after the step.
TurnMove turn_move(bool was_idle, bool was_told, bool was_needs, const TurnState& after);

}  // namespace ulo_lib::turn
