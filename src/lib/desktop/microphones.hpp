#pragma once
// The microphone as the tray and the settings commands choose it.
#include <optional>
#include <string>
#include <vector>

#include "shell_model/tray_model.hpp"
#include "lib/app.hpp"

namespace ulo_lib {

// The devices as the microphone watcher last saw them (never listed here).
std::vector<tray_model::MicInput> known_microphones();
// Missing or empty id: the system default. Saves the choice, stores it, refreshes the tray.
void choose_microphone(AppHandle& app, const std::optional<std::string>& id);

}  // namespace ulo_lib
