#pragma once
// Mode changes: the one way the keys and the page change the conversation mode.
#include "lib/app.hpp"
#include "lib/core/state.hpp"
#include <functional>
#include <vector>

#include "lib/turn/loop_model.hpp"
#include "lib/turn/turn.hpp"

namespace ulo_lib {

// Stores the new mode (nothing at all when it equals the current one), logs "mode {}", emits
// "ulo:mode" and an empty "ulo:line", keeps "normal"/"dictate" in the "mode" file, and when the
// turn is listening sets the relisten flag and puts `Press` on the main queue without waiting.
// Uses the managed `Mode`, `Switch` and main-queue sender of `app.state()`.
void set_mode(AppHandle& app, turn::Mode new_mode);
// The same with the shared mode given explicitly.
void set_mode(AppHandle& app, const Guarded<turn::Mode>& current, turn::Mode new_mode);

// Carries out a mode rule (`turn::mode_change`, `turn::feedback_change`) on `current`: the rule
// sees the mode under its lock, and its effects up to the store run under it too. Gives back the
// ones that come after the lock (relisten, press) for the caller to carry out.
std::vector<turn::ModeEffect> apply_mode_rule(AppHandle& app, const Guarded<turn::Mode>& current,
                                              const std::function<std::vector<turn::ModeEffect>(const turn::Mode&)>& rule);

// Reads the "mode" file at start: "dictate" (after trimming white space, case matters) gives
// Dictate, any other text Normal; none when the folder or the file cannot be read.
std::optional<turn::Mode> load_mode(AppHandle& app);

}  // namespace ulo_lib
