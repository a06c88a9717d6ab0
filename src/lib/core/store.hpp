#pragma once
// The one writer of the shared core values: the mode, `Switch`'s flags, the `GateKeys` flags,
// `busy` and `restart_pending`. A key, a command, the main loop and the update flow each hand it
// a message (`turn::CoreMsg`); `dispatch` runs `turn::core_step` on the caller's thread under the
// store's lock (the mode's own mutex, so readers that copy the mode never see a change half
// done), carries out the step's locked effects, publishes what the step changed into the cells,
// and gives back the effects that come after the lock.
//
// The cells stay where readers look for them (`AppState`, the flags start-up shares); the store
// loads the model from them on every message, so a cell is always exactly what was last
// published. A caller that was handed a cell (`set_mode`'s current mode, the update flow's flags)
// builds the store over that cell.
//
//   CoreStore::of(app).apply(app, app.state().msg_tx, turn::cmsg::Editing{true});
//   for (auto& e : store.dispatch(app, turn::cmsg::FeedbackClick{})) ...;  // a waiting press
#include <memory>
#include <vector>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "lib/turn/core_model.hpp"

namespace ulo_lib {

// Where the core model is published. A cell left empty is read as false and never written.
struct CoreCells {
  Guarded<turn::Mode> mode;  // its mutex is the store's lock
  std::shared_ptr<Switch> listen_switch;
  std::shared_ptr<GateKeys> gate_keys;
  Flag busy;
  Flag restart_pending;
};

class CoreStore {
public:
  explicit CoreStore(CoreCells cells) : c_(std::move(cells)) {}
  // Over the managed values of `app.state()`, with start-up's `busy` and `restart_pending` when
  // the caller holds them.
  static CoreStore of(AppHandle& app, Flag busy = nullptr, Flag restart_pending = nullptr);

  // One message: the step, its locked effects in order, then the changed values published, all
  // under the lock. A locked effect that throws leaves every cell as it was. Gives back the
  // effects to carry out after the lock, in order.
  std::vector<turn::CoreEffect> dispatch(AppHandle& app, turn::CoreMsg msg) const;
  // Carries out one effect; presses go through `tx` without waiting. `PressAndWait` is left to
  // the caller, which awaits the send.
  void carry_out(AppHandle& app, const MsgSender& tx, const turn::CoreEffect& e) const;
  // `dispatch`, then every effect after the lock through `carry_out`.
  void apply(AppHandle& app, const MsgSender& tx, turn::CoreMsg msg) const;

private:
  CoreCells c_;
};

}  // namespace ulo_lib
