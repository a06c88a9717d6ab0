#pragma once
// The settings commands of the pages window: the compact look, the ulo's size and the
// microphone. Each applies the new value for the running program first, then writes its file;
// a file that cannot be written gives the "could not be kept" text while the value stays.
// The look's two cells (`compact`, `ulo_size`) are this file's (lib/commands/look.hpp).
//
//   auto size = ulo_size_set(app, 200);        // 96, or the error text
//   auto list = mic_set(app, "USB Mic#2");      // {"chosen":"USB Mic#2","inputs":[...]}
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell_model/tray_model.hpp"
#include "lib/app.hpp"
#include "lib/commands/look.hpp"
#include "lib/desktop/microphones.hpp"
#include "lib/commands/hotkey_commands.hpp"

namespace ulo_lib {

bool compact_get(AppHandle& app);
Answer<bool> compact_set(const App& app, bool on);
std::uint32_t ulo_size_get(AppHandle& app);
Answer<std::uint32_t> ulo_size_set(const App& app, std::int64_t size);

// {"chosen": id or null, "inputs": [{"id","label"}, ...]} over the given devices, members in that
// order.
nlohmann::ordered_json mic_list_json(const std::optional<std::string>& chosen,
                                     const std::vector<tray_model::MicInput>& inputs);
nlohmann::ordered_json mics_get(AppHandle& app);
// Missing or empty id: the system default. Saves the choice, stores it, refreshes the tray.
nlohmann::ordered_json mic_set(AppHandle& app, const std::optional<std::string>& id);

// True when the round window "main" exists (a handle without windows counts as having it).
bool has_round_window(const App& app);

}  // namespace ulo_lib
