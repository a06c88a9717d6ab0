#pragma once
// The command bodies of the hotkey and settings commands, as rows of `command_table()` take
// them: each reads its arguments, runs, and answers the call before it returns.
#include <vector>

#include "framework/invoke.hpp"
#include "hotkeys/hotkeys.hpp"
#include "lib/app.hpp"

namespace ulo_lib {

void hotkeys_get_cmd(const App& app, ulo::fw::Invocation& inv);
void hotkeys_set_cmd(const App& app, ulo::fw::Invocation& inv);
void hotkeys_reset_cmd(const App& app, ulo::fw::Invocation& inv);
void hotkeys_capture_cmd(const App& app, ulo::fw::Invocation& inv);
void mics_get_cmd(const App& app, ulo::fw::Invocation& inv);
void mic_set_cmd(const App& app, ulo::fw::Invocation& inv);
void ulo_size_get_cmd(const App& app, ulo::fw::Invocation& inv);
void ulo_size_set_cmd(const App& app, ulo::fw::Invocation& inv);
void compact_get_cmd(const App& app, ulo::fw::Invocation& inv);
void compact_set_cmd(const App& app, ulo::fw::Invocation& inv);

// The rows as the commands answer them: objects with action, label, text, default, custom, error.
nlohmann::ordered_json hotkey_rows_value(const std::vector<hotkeys::HotkeyRow>& rows);

}  // namespace ulo_lib
