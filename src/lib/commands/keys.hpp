#pragma once
// The hotkey entries' cell (`AppState::keys`) belongs to the hotkey commands
// (hotkey_commands.cpp): start-up stores its first resolutions through this, and every later
// change is a command's. Apart from hotkey_commands.hpp so that start-up reaches it without the
// commands' answer type.
#include <vector>

#include "lib/base/state.hpp"

namespace ulo_lib {

// Replaces the entries; a running capture and its count stay as they are.
void store_hotkey_entries(Guarded<Keys>& keys, std::vector<HotkeyEntry> entries);

}  // namespace ulo_lib
