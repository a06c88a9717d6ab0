#include "lib/turn/app_model.hpp"

#include <utility>

#include "lib/turn/turn_names.hpp"

namespace ulo_lib::turn {

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

using Effects = std::vector<AppEffect>;

// The rules of the values other parts read: those a post asks for, then those the step of a
// main-queue message applies after the turn's own step.

void set_mode(AppStep& out, Mode wanted) {
  AppModel& m = out.model;
  if (wanted == m.mode) return;
  out.first.emplace_back(app_effect::Log{"mode " + debug_text(wanted)});
  out.first.emplace_back(app_effect::EmitMode{wanted});
  out.first.emplace_back(app_effect::ClearLine{});
  // Only these two survive a restart.
  if (wanted.is(ModeKind::Normal) || wanted.is(ModeKind::Dictate)) out.first.emplace_back(app_effect::KeepMode{wanted});
  m.mode = std::move(wanted);
  if (m.flags.listening) {
    m.flags.relisten = true;
    out.effects.emplace_back(app_effect::Press{});
  }
}

void feedback_click(AppStep& out) {
  AppModel& m = out.model;
  if (auto held = held_mode(m.mode)) {
    out.first.emplace_back(app_effect::Log{"mode feedback (held " + debug_text(m.mode) + ")"});
    out.first.emplace_back(app_effect::EmitMode{*held});
    out.first.emplace_back(app_effect::ClearLine{});
    m.mode = std::move(*held);
  } else {
    out.first.emplace_back(app_effect::Log{"feedback clicked again; re-pressing"});
  }
  out.effects.emplace_back(app_effect::PressAndWait{});
}

void editing(AppModel& m, Effects& fx, bool on) {
  m.gate.editing = on;
  fx.emplace_back(app_effect::ApplyGateKeys{});
  fx.emplace_back(app_effect::Focusable{on});
}

void turn_moved(AppModel& m, bool busy, bool listening) {
  m.flags.busy = busy;
  m.flags.listening = listening;
}

void relisten_too_late(AppModel& m) { m.flags.relisten = false; }

void take_relisten(AppModel& m, Effects& fx) {
  if (!std::exchange(m.flags.relisten, false)) return;
  fx.emplace_back(app_effect::Log{"the mode changed while listening; listening again in the new mode"});
  fx.emplace_back(app_effect::Press{});
}

void gate_moved(AppModel& m, bool at_gate) { m.gate.at_gate = at_gate; }

void left_gate(AppModel& m, Effects& fx) {
  if (std::exchange(m.gate.editing, false)) fx.emplace_back(app_effect::Focusable{false});
}

// Feedback mode lasts one turn: the first arrival in Idle from elsewhere ends it.
void turn_ended(AppModel& m, Effects& fx) {
  auto back = feedback_return(false, true, m.mode);
  if (!back) return;
  m.mode = *back;
  fx.emplace_back(app_effect::Log{"feedback done; back to mode " + debug_text(*back)});
  fx.emplace_back(app_effect::EmitMode{std::move(*back)});
}

void at_rest(const AppModel& m, Effects& fx) {
  // Never cleared: the restart does not return.
  if (!m.flags.restart_pending) return;
  fx.emplace_back(app_effect::Log{"update installed, restarting at idle"});
  fx.emplace_back(app_effect::Restart{});
}

void update_installed(AppModel& m, Effects& fx, post_msg::UpdateInstalled u) {
  if (!m.flags.busy) {
    // A restart at once takes the window away before its page has drawn the line.
    fx.emplace_back(app_effect::Line{std::move(u.restarting_line)});
    fx.emplace_back(app_effect::RestartLater{kRestartLineShown});
    return;
  }
  m.flags.restart_pending = true;
  fx.emplace_back(app_effect::Line{std::move(u.waiting_line)});
}

// A turn that the user started while the line showed is not cut off: it ends first.
void restart_due(AppModel& m, Effects& fx) {
  if (m.flags.busy) {
    m.flags.restart_pending = true;
    return;
  }
  fx.emplace_back(app_effect::Restart{});
}

void core(AppStep& out, CoreMsg msg) {
  AppModel& m = out.model;
  Effects& fx = out.effects;
  std::visit(overloaded{
                 [&](post_msg::SetMode& s) { set_mode(out, std::move(s.wanted)); },
                 [&](post_msg::ModeRead& r) { m.mode = std::move(r.mode); },
                 [&](post_msg::FeedbackClick&) { feedback_click(out); },
                 [&](post_msg::Editing& e) { editing(m, fx, e.on); },
                 [&](post_msg::UpdateInstalled& u) { update_installed(m, fx, std::move(u)); },
                 [&](post_msg::RestartDue&) { restart_due(m, fx); },
                 [&](post_msg::AnswerDone&) { m.gate.answering = false; },
             },
             msg);
}

// One effect of the turn's step: the generation it runs in, a key answer only when none is in
// flight, and the clear-line timer after a caption line shown at idle.
void turn_effect(AppModel& m, Effects& fx, TurnEffect e) {
  if (std::holds_alternative<effect::OpenStream>(e) || std::holds_alternative<effect::BeginTold>(e)) ++m.gen;
  if (std::holds_alternative<effect::Answer>(e)) {
    if (m.gate.answering) {
      fx.emplace_back(app_effect::Skipped{std::move(e)});
      return;
    }
    m.gate.answering = true;
  }
  const auto* line = std::get_if<effect::Line>(&e);
  const bool arm = line && !line->text.empty() && is_idle(m.turn);
  fx.emplace_back(app_effect::Turn{std::move(e), m.gen});
  if (arm) fx.emplace_back(app_effect::ArmLineTimer{m.gen});
}

void main_msg(AppStep& out, app_msg::Main main) {
  AppModel& m = out.model;
  Effects& fx = out.effects;
  Msg& msg = main.msg;
  // A replaced link, a late timer or playback report.
  if (msg.gen && *msg.gen != m.gen) return;

  if (std::holds_alternative<input::Press>(msg.event) && !main.session) {
    fx.emplace_back(app_effect::AskSignIn{});
    fx.emplace_back(app_effect::StartSignIn{});
    if (is_idle(m.turn)) fx.emplace_back(app_effect::ArmLineTimer{m.gen});
    return;
  }

  const bool was_idle = is_idle(m.turn);
  const bool was_told = std::holds_alternative<input::Told>(msg.event);
  const bool was_needs = std::holds_alternative<input::Needs>(msg.event);
  auto step = turn_step(std::move(m.turn), std::move(msg.event));
  m.turn = std::move(step.state);
  const TurnMove mv = turn_move(was_idle, was_told, was_needs, m.turn);

  // The flags follow the new state before its effects run.
  turn_moved(m, mv.busy, mv.listening);
  if (mv.too_late) relisten_too_late(m);
  if (mv.idle) take_relisten(m, fx);
  if (mv.show_box) fx.emplace_back(app_effect::ShowBox{});
  gate_moved(m, mv.at_gate);
  if (!mv.at_gate) left_gate(m, fx);
  fx.emplace_back(app_effect::ApplyGateKeys{});

  fx.reserve(fx.size() + step.effects.size() + 6);
  for (auto& e : step.effects) turn_effect(m, fx, std::move(e));

  if (mv.arrived) {
    fx.emplace_back(app_effect::GiveBackMemory{});
    turn_ended(m, fx);
  }
  // After BeginTold (if the step ordered it) has published the new generation.
  if (mv.told) fx.emplace_back(app_effect::PublishTold{++m.told});
  if (mv.at_rest) at_rest(m, fx);
}

}  // namespace

TurnMove turn_move(bool was_idle, bool was_told, bool was_needs, const TurnState& after) {
  TurnMove mv;
  const bool idle = is_idle(after);
  const bool waiting = is_waiting(after);
  const bool needs = is_needs(after);
  mv.busy = !idle && !waiting;
  mv.listening = is_listening(after);
  mv.too_late = is_speaking(after) || needs;
  mv.idle = idle;
  mv.show_box = was_needs && needs;
  mv.at_gate = needs || waiting;
  mv.arrived = !was_idle && idle;
  mv.told = was_told;
  mv.at_rest = idle || waiting;
  return mv;
}

AppStep app_step(AppModel model, AppMsg msg) {
  AppStep out{std::move(model), {}, {}};
  std::visit(overloaded{
                 [&](app_msg::Main& m) { main_msg(out, std::move(m)); },
                 [&](CoreMsg& c) { core(out, std::move(c)); },
             },
             msg);
  return out;
}

}  // namespace ulo_lib::turn
