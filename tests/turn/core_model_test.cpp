// The rules of the shared core values as one table: the model before, a message, the model after
// and the effects, split into those under the store's lock and those after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/turn/core_model.hpp"
#include "lib/turn/turn_names.hpp"
#include "support/effects_text.hpp"

namespace {

using namespace ulo_lib::turn;
using ulo_test::effects_text;
using Effects = std::vector<CoreEffect>;

// EXPECT_TRUE on two models prints neither of them, so a failing row needs this to show the mode
// and the six flags. std::to_string writes each bool as 1 or 0. A field that operator== compares
// but this text leaves out would give a failure whose got and want lines look the same.
std::string text(const CoreModel& m) {
  return debug_text(m.mode) + " listening=" + std::to_string(m.listening) + " relisten=" + std::to_string(m.relisten) +
         " busy=" + std::to_string(m.busy) + " at_gate=" + std::to_string(m.at_gate) +
         " editing=" + std::to_string(m.editing) + " restart_pending=" + std::to_string(m.restart_pending);
}

// A model built by naming only what differs from the start.
struct M {
  // The table relies on this start value being mode Normal with the flags off: the first row sends
  // SetMode{normal} to M().listening() and expects no effect.
  CoreModel m;
  // Each setter returns the same object, so calls chain inside one row, as in
  // M().mode(dictate).listening(). The flag setters can only switch on; a flag that a message
  // clears is shown by leaving it out of the after model.
  M& mode(Mode v) {
    m.mode = std::move(v);
    return *this;
  }
  M& listening() {
    m.listening = true;
    return *this;
  }
  M& relisten() {
    m.relisten = true;
    return *this;
  }
  M& busy() {
    m.busy = true;
    return *this;
  }
  M& at_gate() {
    m.at_gate = true;
    return *this;
  }
  M& editing() {
    m.editing = true;
    return *this;
  }
  M& restart_pending() {
    m.restart_pending = true;
    return *this;
  }
  // Implicit on purpose of the rows: Row holds CoreModel members, and an M chain written in their
  // place converts here. With explicit the table would not compile. It returns a copy, so nothing
  // refers to the temporary M once the row is built.
  operator CoreModel() const { return m; }
};

// Each row is one independent call of core_step, with nothing carried to the next, so rows can be
// added or moved freely. A flow over several messages is covered by rows that meet:
// UpdateInstalled in a busy turn ends with restart_pending set, and the TurnAtRest row starts from
// that flag and expects the restart.
TEST(CoreModel, EveryMessageGivesItsNextModelAndEffects) {
  struct Row {
    std::string what;
    CoreModel before;
    CoreMsg msg;
    CoreModel after;
    // The list named later is checked against step.after, since after is already the name of the
    // expected model here.
    Effects locked, later;
  };
  const Mode normal = Mode::normal(), dictate = Mode::dictate(), meeting = Mode::meeting();
  // Two ids of the same kind of mode, so a row going from n1 to n2 fails if only the kind is
  // compared.
  const Mode n1 = Mode::record("n1"), n2 = Mode::record("n2");
  // Feedback carries the mode to go back to. The TurnEnded row starts from fb and expects Dictate,
  // which can only come out of this value.
  const Mode fb = Mode::feedback(Mode::dictate());
  // Both texts travel in one UpdateInstalled message, and the effects show which one was picked:
  // this one with RestartLater when the turn is not busy, the waiting text with restart_pending
  // when it is.
  const std::string restarting = "Tolvex 2.0 installed, restarting";
  const std::string waiting = "Tolvex 2.0 is ready; it restarts when the ulo is idle";
  // The fields run what, before, message, after, locked, later, and {} means no effects. KeepMode
  // is expected for Normal and Dictate but not for Record, Meeting or feedback. Press,
  // PressAndWait, Restart and Focusable stand in the last list, to be done once the lock is
  // released.
  const std::vector<Row> rows = {
      // The keys and the page.
      {"the same mode changes nothing, even while listening", M().listening(), cmsg::SetMode{normal},
       M().listening(), {}, {}},
      {"dictate is announced and kept under the lock", M(), cmsg::SetMode{dictate}, M().mode(dictate),
       {cfx::Log{"mode Dictate"}, cfx::EmitMode{dictate}, cfx::ClearLine{}, cfx::KeepMode{dictate}}, {}},
      {"a change while listening asks to listen again and presses after the lock", M().mode(dictate).listening(),
       cmsg::SetMode{normal}, M().listening().relisten(),
       {cfx::Log{"mode Normal"}, cfx::EmitMode{normal}, cfx::ClearLine{}, cfx::KeepMode{normal}},
       {cfx::Press{}}},
      {"record is not kept; a new note id is a change", M().mode(n1), cmsg::SetMode{n2}, M().mode(n2),
       {cfx::Log{"mode Record(\"n2\")"}, cfx::EmitMode{n2}, cfx::ClearLine{}}, {}},
      {"a second change while listening presses again", M().listening().relisten().busy(), cmsg::SetMode{meeting},
       M().mode(meeting).listening().relisten().busy(),
       {cfx::Log{"mode Meeting"}, cfx::EmitMode{meeting}, cfx::ClearLine{}}, {cfx::Press{}}},
      {"a change that is not listening leaves an old request alone", M().relisten(), cmsg::SetMode{meeting},
       M().mode(meeting).relisten(), {cfx::Log{"mode Meeting"}, cfx::EmitMode{meeting}, cfx::ClearLine{}}, {}},
      {"the mode read at start is only stored", M().listening(), cmsg::ModeRead{dictate},
       M().mode(dictate).listening(), {}, {}},

      // The feedback ball.
      {"the feedback ball holds the mode, never relistens, and waits to press", M().mode(dictate).listening(),
       cmsg::FeedbackClick{}, M().mode(fb).listening(),
       {cfx::Log{"mode feedback (held Dictate)"}, cfx::EmitMode{fb}, cfx::ClearLine{}}, {cfx::PressAndWait{}}},
      {"the feedback ball again only presses", M().mode(fb), cmsg::FeedbackClick{}, M().mode(fb),
       {cfx::Log{"feedback clicked again; re-pressing"}}, {cfx::PressAndWait{}}},

      // The confirmation box's edit mode.
      {"editing starts: keys, then the keyboard", M().at_gate(), cmsg::Editing{true}, M().at_gate().editing(), {},
       {cfx::ApplyGateKeys{}, cfx::Focusable{true}}},
      {"editing ends: keys, then the keyboard back", M().at_gate().editing(), cmsg::Editing{false}, M().at_gate(),
       {}, {cfx::ApplyGateKeys{}, cfx::Focusable{false}}},
      {"editing off when it is off still brings the keys in line", M(), cmsg::Editing{false}, M(), {},
       {cfx::ApplyGateKeys{}, cfx::Focusable{false}}},

      // The main loop after its step.
      {"the turn's flags are published as stepped", M().relisten().editing(), cmsg::TurnMoved{true, true},
       M().busy().listening().relisten().editing(), {}, {}},
      {"and cleared as stepped", M().busy().listening(), cmsg::TurnMoved{false, false}, M(), {}, {}},
      {"speaking or needing the user drops a relisten request", M().relisten().busy(), cmsg::RelistenTooLate{},
       M().busy(), {}, {}},
      {"at idle a relisten request is taken and presses", M().mode(dictate).relisten(), cmsg::TurnIdle{},
       M().mode(dictate),
       {}, {cfx::Log{"the mode changed while listening; listening again in the new mode"}, cfx::Press{}}},
      {"at idle without a request nothing happens", M(), cmsg::TurnIdle{}, M(), {}, {}},
      {"the gate's flag is published as stepped", M().editing(), cmsg::GateMoved{true}, M().editing().at_gate(), {},
       {}},
      {"leaving the gate while editing ends editing and gives up the keyboard", M().editing(), cmsg::LeftGate{},
       M(), {}, {cfx::Focusable{false}}},
      {"leaving the gate without editing does nothing", M(), cmsg::LeftGate{}, M(), {}, {}},
      {"the end of a feedback turn goes back to the held mode, told after the lock", M().mode(fb),
       cmsg::TurnEnded{}, M().mode(dictate), {},
       {cfx::Log{"feedback done; back to mode Dictate"}, cfx::EmitMode{dictate}}},
      {"the end of another turn keeps the mode", M().mode(meeting), cmsg::TurnEnded{}, M().mode(meeting), {}, {}},
      {"at rest a pending restart happens, and the flag stays", M().restart_pending(), cmsg::TurnAtRest{},
       M().restart_pending(), {}, {cfx::Log{"update installed, restarting at idle"}, cfx::Restart{}}},
      {"at rest without a pending restart nothing happens", M(), cmsg::TurnAtRest{}, M(), {}, {}},

      // The update flow.
      {"an installed update restarts once its line has been read when the turn is not busy", M().at_gate(),
       cmsg::UpdateInstalled{restarting, waiting}, M().at_gate(), {},
       {cfx::Line{restarting}, cfx::RestartLater{kRestartLineShown}}},
      {"the line read, a turn not busy restarts", M(), cmsg::RestartDue{}, M(), {}, {cfx::Restart{}}},
      {"a turn started while the line showed restarts once at rest", M().busy(), cmsg::RestartDue{},
       M().busy().restart_pending(), {}, {}},
      {"a busy turn makes it wait for rest", M().busy(), cmsg::UpdateInstalled{restarting, waiting},
       M().busy().restart_pending(), {}, {cfx::Line{waiting}}},
  };
  // The checks are EXPECT and not ASSERT, so one bad row reports its model and both lists, and the
  // rows after it still run.
  for (const auto& r : rows) {
    auto step = core_step(r.before, r.msg);
    EXPECT_TRUE(step.model == r.after) << r.what << "\n  got:  " << text(step.model) << "\n  want: " << text(r.after);
    // Comparing vectors also checks order and count: EmitMode before Log would fail. An effect
    // that moves to the other side of the lock fails twice, here as an item too few and below as
    // one too many.
    EXPECT_TRUE(step.locked == r.locked) << r.what << "\n  locked got:  " << effects_text(step.locked)
                                         << "\n  locked want: " << effects_text(r.locked);
    EXPECT_TRUE(step.after == r.later) << r.what << "\n  after got:  " << effects_text(step.after)
                                       << "\n  after want: " << effects_text(r.later);
  }
}

}  // namespace
