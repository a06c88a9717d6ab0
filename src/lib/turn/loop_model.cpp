/*
 * Translates the application's step into the effects that the main loop and the mode changes carry
 * out. `loop_step` and the two mode functions each build a small `AppModel`, run `app_step` once
 * and rewrite its result in their own effect types. `loop_step` takes the rules from `turn_move`
 * and only the turn's own effects from the step, while `mode_effects` translates the step's two
 * lists with the store between them.
 */
#include "lib/turn/loop_model.hpp"

#include <utility>

namespace ulo_lib::turn {

LoopStep loop_step(LoopModel model, TurnEvent event, bool session) {
  // These four are read first because the turn and the event are moved into `app_step` below.
  const bool was_idle = is_idle(model.turn);
  const bool was_told = std::holds_alternative<ev::Told>(event);
  const bool was_needs = std::holds_alternative<ev::Needs>(event);
  const bool sign_in = std::holds_alternative<ev::Press>(event) && !session;

  AppModel app;
  app.turn = std::move(model.turn);
  app.flags.busy = model.busy;
  app.flags.listening = model.listening;
  app.gate.at_gate = model.at_gate;
  app.told = model.told;
  auto step = app_step(std::move(app), amsg::Main{msg(std::move(event)), session});
  AppModel& m = step.model;

  // The turn is moved out of `m` here, so later code must read it from `out.model`.
  LoopStep out{LoopModel{std::move(m.turn), m.flags.busy, m.flags.listening, m.gate.at_gate, m.told}, {}};
  auto& fx = out.effects;
  // Without a session a press ends here: just these three effects pass, and no flags, gate or turn
  // effects are given.
  if (sign_in) {
    for (auto& e : step.effects) {
      if (std::holds_alternative<afx::AskSignIn>(e)) fx.emplace_back(lfx::AskSignIn{});
      else if (std::holds_alternative<afx::StartSignIn>(e)) fx.emplace_back(lfx::StartSignIn{});
      else if (std::holds_alternative<afx::ArmLineTimer>(e)) fx.emplace_back(lfx::ArmLineTimer{});
    }
    return out;
  }

  // The rules as the step applies them, named; the turn's own effects from the step itself.
  const TurnMove mv = turn_move(was_idle, was_told, was_needs, out.model.turn);
  fx.emplace_back(lfx::PublishTurn{mv.busy, mv.listening});
  if (mv.too_late) fx.emplace_back(lfx::ClearRelisten{});
  if (mv.idle) fx.emplace_back(lfx::TakeRelisten{});
  if (mv.show_box) fx.emplace_back(lfx::ShowBox{});
  fx.emplace_back(lfx::PublishGate{mv.at_gate});
  if (!mv.at_gate) fx.emplace_back(lfx::LeaveGate{});
  fx.emplace_back(lfx::ApplyGateKeys{});
  // Other effects of the step are skipped, since the loop's rules around this point already stand
  // for them.
  for (auto& e : step.effects) {
    if (auto* t = std::get_if<afx::Turn>(&e)) fx.emplace_back(lfx::Turn{std::move(t->effect)});
  }
  if (mv.arrived) {
    fx.emplace_back(lfx::GiveBackMemory{});
    fx.emplace_back(lfx::FeedbackReturn{});
  }
  if (mv.told) fx.emplace_back(lfx::PublishTold{out.model.told});
  if (mv.at_rest) fx.emplace_back(lfx::RestartIfPending{});
  return out;
}

namespace {

// A mode post's step as the mode's effects: what comes before the store, the store when the mode
// changed, then the presses.
std::vector<ModeEffect> mode_effects(const Mode& current, AppStep step) {
  std::vector<ModeEffect> out;
  for (auto& e : step.first) {
    if (auto* l = std::get_if<afx::Log>(&e)) out.emplace_back(std::move(*l));
    else if (auto* m = std::get_if<afx::EmitMode>(&e)) out.emplace_back(std::move(*m));
    else if (std::holds_alternative<afx::ClearLine>(e)) out.emplace_back(mfx::ClearLine{});
    else if (auto* k = std::get_if<afx::KeepMode>(&e)) out.emplace_back(std::move(*k));
  }
  // Compared before the move, so a step that keeps the mode, such as a second feedback click,
  // gives no `Store`.
  if (!(step.model.mode == current)) out.emplace_back(mfx::Store{std::move(step.model.mode)});
  for (auto& e : step.effects) {
    // The names cross over: the step's `Press` becomes `Relisten`, and its `PressAndWait` becomes
    // `Press`.
    if (std::holds_alternative<afx::Press>(e)) out.emplace_back(mfx::Relisten{});
    else if (std::holds_alternative<afx::PressAndWait>(e)) out.emplace_back(mfx::Press{});
  }
  return out;
}

// Fields not set here keep their defaults, so a mode step sees just the mode and the listening
// flag.
AppModel mode_model(const Mode& current, bool listening) {
  AppModel m;
  m.mode = current;
  m.flags.listening = listening;
  return m;
}

}  // namespace

std::vector<ModeEffect> mode_change(const Mode& current, Mode wanted, bool listening) {
  return mode_effects(current, app_step(mode_model(current, listening), cmsg::SetMode{std::move(wanted)}));
}

std::vector<ModeEffect> feedback_change(const Mode& current) {
  return mode_effects(current, app_step(mode_model(current, false), cmsg::FeedbackClick{}));
}

}  // namespace ulo_lib::turn
