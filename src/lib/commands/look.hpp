#pragma once
// The look's two cells (`compact`, `ulo_size`) belong to the settings commands
// (settings_commands.cpp): start-up's restore and `compact_set` / `ulo_size_set` are their only
// writers. Apart from settings_commands.hpp so that start-up reaches it without the commands'
// answer type.
#include "lib/app.hpp"

namespace ulo_lib {

// Start-up: the look the files keep (`load_compact`, `load_ulo_size`), before any page asks.
void restore_look(AppHandle& app);

}  // namespace ulo_lib
