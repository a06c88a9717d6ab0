#pragma once
// The tray menu over the platform's tray: built whole from the managed values whenever what it
// shows may have changed (`AppHandle::refresh_tray_menu`, any thread), and each click carried out
// by the item's id.
#include <string>

#include "framework/application.hpp"
#include "shell_model/tray_model.hpp"
#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

// What the menu shows right now: the version, the account, the devices the microphone watcher
// saw last and the chosen microphone.
tray_model::TrayInputs tray_inputs(const App& app);
// The model's items as the platform's items.
ulo::fw::TrayMenu to_platform_menu(const std::vector<tray_model::MenuItem>& items);
ulo::Result<ulo::fw::TrayMenu> build_tray_menu(const App& app);

// One click (main thread). "quit" ends the program with status 0.
void on_tray_menu_event(const App& app, const std::string& id, const Flag& busy, const Flag& restart_pending);

}  // namespace ulo_lib
