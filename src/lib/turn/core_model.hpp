#pragma once
// The values that several parts of the program read and change (the mode, whether the turn is
// busy or listening, a relisten request, the gate's flags, a pending restart) as one model with
// one pure step, in the shape of `turn_step`.
//
// Nobody stores into those values directly: a key, a command or the update flow posts a message
// to the main loop (lib/core/post.hpp), which alone runs `core_step`, under the mode's lock, and
// publishes the new model; the loop's own rules hand it messages as well. The step's effects come
// back as data in two lists: the ones carried out while the lock is held (the mode's log line,
// events and settings file, so that no reader sees the change half done) and the ones carried out
// after it (presses, the keyboard focus, the gate keys, a restart).
//
//   auto [next, locked, after] = core_step(model, cmsg::SetMode{Mode::dictate()});
//
// Standard library and the turn only: every rule is a row of a table test.
#include <string>
#include <variant>
#include <vector>

#include "lib/turn/turn.hpp"

namespace ulo_lib::turn {

struct CoreModel {
  Mode mode;                     // the conversation mode
  bool listening = false;        // the turn is Listening
  bool relisten = false;         // the mode changed while listening: listen again once idle
  bool busy = false;             // the turn is neither Idle nor Waiting
  bool at_gate = false;          // the turn needs the user or waits at the gate
  bool editing = false;          // the user edits the confirmation box
  bool restart_pending = false;  // an installed update waits for the turn to come to rest
  bool operator==(const CoreModel&) const = default;
};

namespace cmsg {
// A key or the page asks for a mode (`mode_change`).
struct SetMode {
  Mode wanted;
  bool operator==(const SetMode&) const = default;
};
// The mode read from the settings file at start.
struct ModeRead {
  Mode mode;
  bool operator==(const ModeRead&) const = default;
};
// The feedback ball (`feedback_change`).
struct FeedbackClick {
  bool operator==(const FeedbackClick&) const = default;
};
// The confirmation box entered (true) or left its edit mode.
struct Editing {
  bool on = false;
  bool operator==(const Editing&) const = default;
};
// The loop stepped: whether the turn is busy and whether it listens.
struct TurnMoved {
  bool busy = false;
  bool listening = false;
  bool operator==(const TurnMoved&) const = default;
};
// The turn speaks or needs the user: a relisten request came too late.
struct RelistenTooLate {
  bool operator==(const RelistenTooLate&) const = default;
};
// The turn is Idle: a relisten request is taken.
struct TurnIdle {
  bool operator==(const TurnIdle&) const = default;
};
// The loop stepped: whether the turn is at the gate.
struct GateMoved {
  bool at_gate = false;
  bool operator==(const GateMoved&) const = default;
};
// The turn is not at the gate: editing ends with it.
struct LeftGate {
  bool operator==(const LeftGate&) const = default;
};
// The turn came to Idle from elsewhere: a feedback mode ends.
struct TurnEnded {
  bool operator==(const TurnEnded&) const = default;
};
// The turn is Idle or Waiting: a pending restart happens now.
struct TurnAtRest {
  bool operator==(const TurnAtRest&) const = default;
};
// An update is installed: restart now unless the turn is busy (then once it comes to rest). The
// caption lines for either case.
struct UpdateInstalled {
  std::string restarting_line;
  std::string waiting_line;
  bool operator==(const UpdateInstalled&) const = default;
};
}  // namespace cmsg
using CoreMsg = std::variant<cmsg::SetMode, cmsg::ModeRead, cmsg::FeedbackClick, cmsg::Editing, cmsg::TurnMoved,
                             cmsg::RelistenTooLate, cmsg::TurnIdle, cmsg::GateMoved, cmsg::LeftGate, cmsg::TurnEnded,
                             cmsg::TurnAtRest, cmsg::UpdateInstalled>;

namespace cfx {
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
// Puts `Press` on the main queue, waiting for room: the caller awaits it.
struct PressAndWait {
  bool operator==(const PressAndWait&) const = default;
};
// Brings the gate keys' registration in line with the published flags.
struct ApplyGateKeys {
  bool operator==(const ApplyGateKeys&) const = default;
};
// The round window takes (true) or gives up the keyboard.
struct Focusable {
  bool on = false;
  bool operator==(const Focusable&) const = default;
};
// A caption line with its clear-line timer.
struct Line {
  std::string text;
  bool operator==(const Line&) const = default;
};
// Restarts the program.
struct Restart {
  bool operator==(const Restart&) const = default;
};
}  // namespace cfx
using CoreEffect = std::variant<cfx::Log, cfx::EmitMode, cfx::ClearLine, cfx::KeepMode, cfx::Press, cfx::PressAndWait,
                                cfx::ApplyGateKeys, cfx::Focusable, cfx::Line, cfx::Restart>;

struct CoreStep {
  CoreModel model;
  std::vector<CoreEffect> locked;  // carried out under the mode's lock, before the model is published
  std::vector<CoreEffect> after;   // carried out after the lock, in order
};

// One message: the next model and its effects.
CoreStep core_step(CoreModel model, CoreMsg msg);

}  // namespace ulo_lib::turn
