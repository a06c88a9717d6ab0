#pragma once
// The page's typed maps of the native commands and events, as TypeScript: for each command its
// arguments and answer, for each event its payload. The build writes them to web/src/native.gen.ts
// (tools/page-maps) and then type-checks the page, so the page's calls and listeners are checked
// against the command table and the event list.
#include <span>
#include <string>
#include <vector>

#include "lib/base/page_events.hpp"
#include "lib/commands/commands.hpp"

namespace ulo_lib {

std::string page_maps_ts(const std::vector<Command>& commands, std::span<const event::EventDef> events);

// The program's: `command_table()` and `event::defs`.
std::string page_maps_ts();

}  // namespace ulo_lib
