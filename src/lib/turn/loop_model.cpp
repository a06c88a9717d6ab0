#include "lib/turn/loop_model.hpp"

#include <utility>

namespace ulo_lib::turn {

LoopStep loop_step(LoopModel model, TurnEvent event, bool session) {
  std::vector<LoopEffect> fx;
  if (std::holds_alternative<ev::Press>(event) && !session) {
    fx.emplace_back(lfx::AskSignIn{});
    fx.emplace_back(lfx::StartSignIn{});
    if (is_idle(model.turn)) fx.emplace_back(lfx::ArmLineTimer{});
    return LoopStep{std::move(model), std::move(fx)};
  }

  const bool was_told = std::holds_alternative<ev::Told>(event);
  const bool was_needs_event = std::holds_alternative<ev::Needs>(event);
  const bool was_idle = is_idle(model.turn);

  auto step = turn_step(std::move(model.turn), std::move(event));
  model.turn = std::move(step.state);

  // The flags follow the new state before its effects run.
  const bool idle = is_idle(model.turn);
  const bool waiting = is_waiting(model.turn);
  const bool needs = is_needs(model.turn);
  model.busy = !idle && !waiting;
  model.listening = is_listening(model.turn);
  fx.emplace_back(lfx::PublishTurn{model.busy, model.listening});
  if (is_speaking(model.turn) || needs) fx.emplace_back(lfx::ClearRelisten{});
  if (idle) fx.emplace_back(lfx::TakeRelisten{});
  if (was_needs_event && needs) fx.emplace_back(lfx::ShowBox{});
  model.at_gate = needs || waiting;
  fx.emplace_back(lfx::PublishGate{model.at_gate});
  if (!model.at_gate) fx.emplace_back(lfx::LeaveGate{});
  fx.emplace_back(lfx::ApplyGateKeys{});

  fx.reserve(fx.size() + step.effects.size() + 3);
  for (auto& e : step.effects) fx.emplace_back(lfx::Turn{std::move(e)});

  // Feedback mode lasts one turn: the first arrival in Idle from elsewhere ends it.
  if (!was_idle && idle) {
    fx.emplace_back(lfx::GiveBackMemory{});
    fx.emplace_back(lfx::FeedbackReturn{});
  }
  // After BeginTold (if the step ordered it) has published the new generation.
  if (was_told) fx.emplace_back(lfx::PublishTold{++model.told});
  if (idle || waiting) fx.emplace_back(lfx::RestartIfPending{});
  return LoopStep{std::move(model), std::move(fx)};
}

std::vector<ModeEffect> mode_change(const Mode& current, Mode wanted, bool listening) {
  std::vector<ModeEffect> fx;
  if (wanted == current) return fx;
  fx.emplace_back(mfx::Log{"mode " + debug_text(wanted)});
  fx.emplace_back(mfx::EmitMode{wanted});
  fx.emplace_back(mfx::ClearLine{});
  // Only these two survive a restart.
  if (wanted.is(ModeKind::Normal) || wanted.is(ModeKind::Dictate)) fx.emplace_back(mfx::KeepMode{wanted});
  fx.emplace_back(mfx::Store{std::move(wanted)});
  if (listening) fx.emplace_back(mfx::Relisten{});
  return fx;
}

std::vector<ModeEffect> feedback_change(const Mode& current) {
  std::vector<ModeEffect> fx;
  if (auto held = held_mode(current)) {
    fx.emplace_back(mfx::Log{"mode feedback (held " + debug_text(current) + ")"});
    fx.emplace_back(mfx::EmitMode{*held});
    fx.emplace_back(mfx::ClearLine{});
    fx.emplace_back(mfx::Store{std::move(*held)});
  } else {
    fx.emplace_back(mfx::Log{"feedback clicked again; re-pressing"});
  }
  fx.emplace_back(mfx::Press{});
  return fx;
}

}  // namespace ulo_lib::turn
