#pragma once
// The microphone as the tray and the settings commands choose it. The `chosen_microphone` cell is
// this file's: start-up's restore and a choice are its only writers; the loop, the tray and the
// settings commands read it.
#include <optional>
#include <string>
#include <vector>

#include "shell_model/tray_model.hpp"
#include "lib/app.hpp"

namespace ulo_lib {

// The devices as the microphone watcher last saw them (never listed here).
std::vector<tray_model::MicInput> known_microphones();
// Start-up: the choice the "microphone" file keeps (`load_microphone`).
void restore_microphone(AppHandle& app);
// Missing or empty id: the system default. Saves the choice, stores it, refreshes the tray.
void choose_microphone(AppHandle& app, const std::optional<std::string>& id);

}  // namespace ulo_lib
