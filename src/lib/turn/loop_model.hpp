#pragma once
// The main loop's rules around the turn's step, named one by one: `loop_step` is the
// application's step (`app_step`, lib/turn/app_model.hpp) for one event of the main queue, seen
// over the turn and the flags the loop derives from it (busy, listening, at the gate, the told
// count), with each rule it applies as an effect of its own in the order it applies them. The
// mode changes asked for by the keys, the page and the feedback ball are `mode_change` and
// `feedback_change`, the same step seen as the mode's own effects.
//
//   auto [next, effects] = loop_step(std::move(model), ev::Press{}, /*session=*/true);
//
// Standard library and the turn only: every rule is a row of a table test.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/turn/app_model.hpp"
#include "lib/turn/turn.hpp"

namespace ulo_lib::turn {

struct LoopModel {
  TurnState turn = st::Idle{};
  bool busy = false;       // the turn is neither Idle nor Waiting
  bool listening = false;  // the turn is Listening
  bool at_gate = false;    // Needs or Waiting: the gate's answer keys are wanted
  std::uint64_t told = 0;  // `Told` events stepped, taken or not
  bool operator==(const LoopModel&) const = default;
};

namespace lfx {
using AskSignIn = afx::AskSignIn;
using StartSignIn = afx::StartSignIn;
// Arms the caption's clear-line timer for the current generation (`afx::ArmLineTimer`).
struct ArmLineTimer {
  bool operator==(const ArmLineTimer&) const = default;
};
// Stores the model's busy and listening flags where other parts read them.
struct PublishTurn {
  bool busy = false;
  bool listening = false;
  bool operator==(const PublishTurn&) const = default;
};
// Drops a relisten request (the turn speaks or needs the user: the change came too late).
struct ClearRelisten {
  bool operator==(const ClearRelisten&) const = default;
};
// Takes a relisten request; when there was one, presses again in the new mode.
struct TakeRelisten {
  bool operator==(const TakeRelisten&) const = default;
};
using ShowBox = afx::ShowBox;
// Stores whether the gate's keys are wanted.
struct PublishGate {
  bool at_gate = false;
  bool operator==(const PublishGate&) const = default;
};
// The turn left the gate: takes the editing flag; when it was set, the round window gives up
// the keyboard.
struct LeaveGate {
  bool operator==(const LeaveGate&) const = default;
};
using ApplyGateKeys = afx::ApplyGateKeys;
// One effect of the turn's step (`afx::Turn` without its generation).
struct Turn {
  TurnEffect effect;
  bool operator==(const Turn&) const = default;
};
using GiveBackMemory = afx::GiveBackMemory;
// The turn came to Idle from elsewhere: a feedback mode ends (`feedback_return` on the mode as
// it is then).
struct FeedbackReturn {
  bool operator==(const FeedbackReturn&) const = default;
};
using PublishTold = afx::PublishTold;
// The turn is Idle or Waiting: an installed update waiting for that restarts the program now.
struct RestartIfPending {
  bool operator==(const RestartIfPending&) const = default;
};
}  // namespace lfx
using LoopEffect =
    std::variant<lfx::AskSignIn, lfx::StartSignIn, lfx::ArmLineTimer, lfx::PublishTurn, lfx::ClearRelisten,
                 lfx::TakeRelisten, lfx::ShowBox, lfx::PublishGate, lfx::LeaveGate, lfx::ApplyGateKeys, lfx::Turn,
                 lfx::GiveBackMemory, lfx::FeedbackReturn, lfx::PublishTold, lfx::RestartIfPending>;

struct LoopStep {
  LoopModel model;
  std::vector<LoopEffect> effects;
};

// One event of the main queue (its generation already checked). Without a session `Press` only
// asks for the sign-in. Otherwise: the turn's step; the flags derived from its new state (busy
// and listening, the relisten request, the box, the gate keys); the turn's effects in their
// order; then, on arrival at idle, the memory and the feedback return; the told count; the
// restart at idle.
LoopStep loop_step(LoopModel model, TurnEvent event, bool session);

namespace mfx {
using Log = afx::Log;
using EmitMode = afx::EmitMode;
using ClearLine = afx::ClearLine;
using KeepMode = afx::KeepMode;
// Stores the new mode.
struct Store {
  Mode mode;
  bool operator==(const Store&) const = default;
};
// After the mode is published: raises the relisten request and puts `Press` on the main queue
// without waiting (a full queue drops it; the request stays).
struct Relisten {
  bool operator==(const Relisten&) const = default;
};
// After the mode is published: puts `Press` on the main queue, waiting for room.
struct Press {
  bool operator==(const Press&) const = default;
};
}  // namespace mfx
using ModeEffect = std::variant<mfx::Log, mfx::EmitMode, mfx::ClearLine, mfx::KeepMode, mfx::Store, mfx::Relisten,
                                mfx::Press>;

// A key or the page asks for `wanted`: nothing at all when it is the current mode; otherwise
// "mode {}", "ulo:mode", an empty line, the settings file for Normal and Dictate, the store, and
// while the turn listens a relisten.
std::vector<ModeEffect> mode_change(const Mode& current, Mode wanted, bool listening);
// The feedback ball: Feedback holding the current mode ("mode feedback (held {})", "ulo:mode",
// an empty line, the store), or "feedback clicked again; re-pressing" when feedback is on
// already; a press in both cases.
std::vector<ModeEffect> feedback_change(const Mode& current);

}  // namespace ulo_lib::turn
