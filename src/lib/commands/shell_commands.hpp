#pragma once
// The command bodies of the hotkey and settings commands, as rows of `command_table()` take
// them: each reads its arguments (the lists here, which their rows name too), runs, and answers
// the call before it returns.
#include <tuple>
#include <vector>

#include "framework/invoke.hpp"
#include "hotkeys/hotkeys.hpp"
#include "lib/app.hpp"
#include "lib/commands/arg_list.hpp"

namespace ulo_lib {

inline constexpr std::tuple kHotkeysSetArgs{Arg<ArgKind::action>{"action"}, Arg<ArgKind::text>{"key"}};
inline constexpr std::tuple kHotkeysResetArgs{Arg<ArgKind::action>{"action"}};
inline constexpr std::tuple kHotkeysCaptureArgs{Arg<ArgKind::flag>{"on"}};
inline constexpr std::tuple kMicSetArgs{Arg<ArgKind::optional_text>{"id"}};
inline constexpr std::tuple kUloSizeSetArgs{Arg<ArgKind::integer>{"size"}};
inline constexpr std::tuple kCompactSetArgs{Arg<ArgKind::flag>{"on"}};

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
