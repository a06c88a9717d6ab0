/*
 * Turns a message into new core values and effects. `dispatch` loads the cells into a model, has
 * `turn::core_step` work out the next one, carries out the locked effects and writes back the
 * fields that differ. The effects it returns still have to go through `carry_out` after the lock,
 * which `apply` does. The mode's mutex is held for the whole of `dispatch`, while the flags are
 * atomics that other code can set meanwhile.
 */
#include "lib/core/store.hpp"

#include "lib/base/gate_keys.hpp"
#include "lib/base/settings.hpp"
#include "lib/core/emit.hpp"
#include "lib/turn/turn_names.hpp"
#include "runtime/log.hpp"
#include "runtime/overloaded.hpp"

namespace ulo_lib {

namespace {

bool load(const std::atomic<bool>* f) { return f && f->load(); }

// Stores only what the step changed: a flag whose cell another message changed in the meantime
// keeps that value unless this step decided it.
void publish(std::atomic<bool>* f, bool before, bool now) {
  // If `busy` was loaded as false and the step leaves it false, a true stored in between survives.
  if (f && before != now) f->store(now);
}

}  // namespace

// Without `busy` or `restart_pending` the step runs as if they were false, and a change it makes
// to them is lost.
CoreStore CoreStore::of(AppHandle& app, Flag busy, Flag restart_pending) {
  auto& s = app.state();
  return CoreStore(CoreCells{s.mode, s.listen_switch, s.gate_keys, std::move(busy), std::move(restart_pending)});
}

std::vector<turn::CoreEffect> CoreStore::dispatch(AppHandle& app, turn::CoreMsg msg) const {
  Switch* sw = c_.listen_switch.get();
  GateKeys* gk = c_.gate_keys.get();
  return c_.mode.with([&](turn::Mode& mode) {
    turn::CoreModel before;
    before.mode = mode;
    before.listening = load(sw ? &sw->listening : nullptr);
    before.relisten = load(sw ? &sw->relisten : nullptr);
    before.busy = load(c_.busy.get());
    before.at_gate = load(gk ? &gk->needs : nullptr);
    before.editing = load(gk ? &gk->editing : nullptr);
    before.restart_pending = load(c_.restart_pending.get());

    auto step = turn::core_step(before, std::move(msg));
    // Comes before the stores below, so code called from here still finds the old flags; it must
    // not take the mode's lock again.
    for (auto& e : step.locked) carry_out(app, MsgSender(), e);

    const auto& m = step.model;
    if (!(m.mode == before.mode)) mode = m.mode;
    publish(sw ? &sw->listening : nullptr, before.listening, m.listening);
    publish(sw ? &sw->relisten : nullptr, before.relisten, m.relisten);
    publish(c_.busy.get(), before.busy, m.busy);
    publish(gk ? &gk->needs : nullptr, before.at_gate, m.at_gate);
    publish(gk ? &gk->editing : nullptr, before.editing, m.editing);
    publish(c_.restart_pending.get(), before.restart_pending, m.restart_pending);
    return std::move(step.after);
  });
}

void CoreStore::carry_out(AppHandle& app, const MsgSender& tx, const turn::CoreEffect& e) const {
  using namespace turn;
  std::visit(ulo::rt::overloaded{
                 [&](const cfx::Log& l) { ulo::log::info(ulo::log::kCore, "{}", l.text); },
                 [&](const cfx::EmitMode& m) { emit_mode(app, m.mode); },
                 [&](const cfx::ClearLine&) { emit_line_only(app, ""); },
                 [&](const cfx::KeepMode& k) {
                   // The mode still changes when the file cannot be written.
                   (void)write_setting_file(mode_file_path(app), mode_name(k.mode), "the mode");
                 },
                 [&](const cfx::Press&) { (void)tx.try_send(msg(ev::Press{})); },  // a full queue drops it
                 [&](const cfx::PressAndWait&) {},
                 [&](const cfx::ApplyGateKeys&) {
                   if (c_.gate_keys) apply_gate_keys(*c_.gate_keys, app);
                 },
                 [&](const cfx::Focusable& f) { app.set_focusable(f.on); },
                 [&](const cfx::Line& l) { emit_line(app, l.text); },
                 [&](const cfx::Restart&) { app.restart(); },
             },
             e);
}

// The lock is already released when the first effect runs, so another message may be stepped in
// between. A `PressAndWait` does nothing here: a caller that can get one needs `dispatch`.
void CoreStore::apply(AppHandle& app, const MsgSender& tx, turn::CoreMsg msg) const {
  for (const auto& e : dispatch(app, std::move(msg))) carry_out(app, tx, e);
}

}  // namespace ulo_lib
