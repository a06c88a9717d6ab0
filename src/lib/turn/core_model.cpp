#include "lib/turn/core_model.hpp"

#include <utility>

#include "lib/turn/loop_model.hpp"
#include "lib/turn/turn_names.hpp"

namespace ulo_lib::turn {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// A mode rule's effects: up to the store under the mode's lock (the page never hears of a change that
// another one overtakes), the relisten request in the model, the presses after the lock.
void take_mode_rule(CoreStep& out, std::vector<ModeEffect> rule) {
  for (auto& e : rule) {
    std::visit(overloaded{
                   [&](mfx::Log& l) { out.locked.emplace_back(cfx::Log{std::move(l.text)}); },
                   [&](mfx::EmitMode& m) { out.locked.emplace_back(cfx::EmitMode{std::move(m.mode)}); },
                   [&](mfx::ClearLine&) { out.locked.emplace_back(cfx::ClearLine{}); },
                   [&](mfx::KeepMode& k) { out.locked.emplace_back(cfx::KeepMode{std::move(k.mode)}); },
                   [&](mfx::Store& s) { out.model.mode = std::move(s.mode); },
                   [&](mfx::Relisten&) {
                     out.model.relisten = true;
                     out.after.emplace_back(cfx::Press{});
                   },
                   [&](mfx::Press&) { out.after.emplace_back(cfx::PressAndWait{}); },
               },
               e);
  }
}

}  // namespace

CoreStep core_step(CoreModel model, CoreMsg msg) {
  CoreStep out{std::move(model), {}, {}};
  CoreModel& m = out.model;
  std::visit(overloaded{
                 [&](cmsg::SetMode& s) { take_mode_rule(out, mode_change(m.mode, std::move(s.wanted), m.listening)); },
                 [&](cmsg::ModeRead& r) { m.mode = std::move(r.mode); },
                 [&](cmsg::FeedbackClick&) { take_mode_rule(out, feedback_change(m.mode)); },
                 [&](cmsg::Editing& e) {
                   m.editing = e.on;
                   out.after.emplace_back(cfx::ApplyGateKeys{});
                   out.after.emplace_back(cfx::Focusable{e.on});
                 },
                 [&](cmsg::TurnMoved& t) {
                   m.busy = t.busy;
                   m.listening = t.listening;
                 },
                 [&](cmsg::RelistenTooLate&) { m.relisten = false; },
                 [&](cmsg::TurnIdle&) {
                   if (!std::exchange(m.relisten, false)) return;
                   out.after.emplace_back(cfx::Log{"the mode changed while listening; listening again in the new mode"});
                   out.after.emplace_back(cfx::Press{});
                 },
                 [&](cmsg::GateMoved& g) { m.at_gate = g.at_gate; },
                 [&](cmsg::LeftGate&) {
                   if (std::exchange(m.editing, false)) out.after.emplace_back(cfx::Focusable{false});
                 },
                 [&](cmsg::TurnEnded&) {
                   auto back = feedback_return(false, true, m.mode);
                   if (!back) return;
                   m.mode = *back;
                   out.after.emplace_back(cfx::Log{"feedback done; back to mode " + debug_text(*back)});
                   out.after.emplace_back(cfx::EmitMode{std::move(*back)});
                 },
                 [&](cmsg::TurnAtRest&) {
                   // Never cleared: the restart does not return.
                   if (!m.restart_pending) return;
                   out.after.emplace_back(cfx::Log{"update installed, restarting at idle"});
                   out.after.emplace_back(cfx::Restart{});
                 },
                 [&](cmsg::UpdateInstalled& u) {
                   if (!m.busy) {
                     out.after.emplace_back(cfx::Line{std::move(u.restarting_line)});
                     out.after.emplace_back(cfx::Restart{});
                     return;
                   }
                   m.restart_pending = true;
                   out.after.emplace_back(cfx::Line{std::move(u.waiting_line)});
                 },
             },
             msg);
  return out;
}

}  // namespace ulo_lib::turn
