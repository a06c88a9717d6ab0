#pragma once
// The values that several parts of the program read and change (the mode, whether the turn is
// busy or listening, a relisten request, the gate's flags, a pending restart) as they stand
// alone: `core_step` is the application's step (`app_step`, lib/turn/app_model.hpp) over these
// values only, with its effects split into the ones carried out before the new values are
// published (the mode's log line, events and settings file, so that no reader sees the change
// half done) and the ones carried out after (presses, the keyboard focus, the gate keys, a
// restart).
//
// Nobody stores into those values directly: a key, a command or the update flow posts a message
// to the main loop (lib/core/post.hpp), which alone steps them and publishes the new values.
//
//   auto [next, locked, after] = core_step(model, cmsg::SetMode{Mode::dictate()});
//
// Standard library and the turn only: every rule is a row of a table test.
#include <string>
#include <variant>
#include <vector>

#include "lib/turn/app_model.hpp"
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

// The application's effects that these messages give.
namespace cfx {
using Log = afx::Log;
using EmitMode = afx::EmitMode;
using ClearLine = afx::ClearLine;
using KeepMode = afx::KeepMode;
using Press = afx::Press;
using PressAndWait = afx::PressAndWait;
using ApplyGateKeys = afx::ApplyGateKeys;
using Focusable = afx::Focusable;
using Line = afx::Line;
using Restart = afx::Restart;
using RestartLater = afx::RestartLater;
}  // namespace cfx
using CoreEffect = std::variant<cfx::Log, cfx::EmitMode, cfx::ClearLine, cfx::KeepMode, cfx::Press, cfx::PressAndWait,
                                cfx::ApplyGateKeys, cfx::Focusable, cfx::Line, cfx::Restart, cfx::RestartLater>;

struct CoreStep {
  CoreModel model;
  std::vector<CoreEffect> locked;  // carried out under the mode's lock, before the model is published
  std::vector<CoreEffect> after;   // carried out after the lock, in order
};

// One message: the next model and its effects (`app_step` over these values).
CoreStep core_step(CoreModel model, CoreMsg msg);

}  // namespace ulo_lib::turn
