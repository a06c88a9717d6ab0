#pragma once
// Mode changes: the one way the keys and the page change the conversation mode.
#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "lib/turn/turn.hpp"

namespace ulo_lib {

// Stores the new mode (nothing at all when it equals the current one), logs "mode {}", emits
// "ulo:mode" and an empty "ulo:line", keeps "normal"/"dictate" in the "mode" file, and when the
// turn is listening sets the relisten flag and puts `Press` on the main queue without waiting.
// Uses the managed `Mode`, `Switch` and main-queue sender of `app.state()`. The change is one
// message to the core store (lib/core/store.hpp), held under the mode's lock up to the store.
void set_mode(AppHandle& app, turn::Mode new_mode);
// The same with the shared mode given explicitly.
void set_mode(AppHandle& app, const Guarded<turn::Mode>& current, turn::Mode new_mode);

// Reads the "mode" file at start: "dictate" (after trimming white space, case matters) gives
// Dictate, any other text Normal; none when the folder or the file cannot be read.
std::optional<turn::Mode> load_mode(AppHandle& app);

}  // namespace ulo_lib
