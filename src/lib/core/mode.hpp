#pragma once
// Mode changes: the one way the keys and the page change the conversation mode.
#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "lib/turn/turn.hpp"

namespace ulo_lib {

// Asks the main loop for the new mode (lib/core/post.hpp) without waiting; the loop's step then
// stores it (nothing at all when it equals the current one), logs "mode {}", emits "ulo:mode" and
// an empty "ulo:line", keeps "normal"/"dictate" in the "mode" file, and when the turn is
// listening sets the relisten flag and puts `Press` on the main queue without waiting. The loop
// takes the post before the next message of the main queue, so a press after it sees the mode.
void set_mode(AppHandle& app, turn::Mode new_mode);

// Reads the "mode" file at start: "dictate" (after trimming white space, case matters) gives
// Dictate, any other text Normal; none when the folder or the file cannot be read.
std::optional<turn::Mode> load_mode(AppHandle& app);

}  // namespace ulo_lib
