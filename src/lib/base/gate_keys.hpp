#pragma once
// The gate's two answer keys ("alt+y" yes, "alt+c" no) are registered only while the turn needs
// the user or waits at the gate and the confirmation box is not being edited. The main loop calls
// `apply_gate_keys` after every turn step, `gate_editing` when edit mode changes.
#include "lib/app.hpp"
#include "lib/base/state.hpp"

namespace ulo_lib {

// Brings the registration in line with `needs && !editing`; nothing when it already is. Logs
// "gate keys on|off"; a failed (un)registration is logged and not retried until the wanted state
// changes again.
void apply_gate_keys(GateKeys& keys, AppHandle& app);

}  // namespace ulo_lib
