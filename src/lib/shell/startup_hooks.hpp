#pragma once
// Where start-up reaches the parts that other modules build. Each module fills its members in
// its own file (hooks_<module>.cpp, one `fill_*_hooks` function each); start-up calls
// `startup_hooks()` once and uses whatever is set. An unset member means "not built yet": the
// step is skipped (logged at debug) and start-up goes on.
//
//   analytics     hooks_analytics.cpp   analytics_init, capture, identify, reset_identity, ...
//   windows       hooks_windows.cpp     place_main_window(_later), set_focusable, track_cursor
//   hotkeys/tray  hooks_hotkeys.cpp     load/resolve/register hotkeys, on_shortcut, tray menu
//   updates       hooks_update.cpp      update_loop
//   files         hooks_files.cpp       upload_dropped_files, save_task_file_job
//   seam/typing   hooks_seam.cpp        send_seam_job, start_typing (main-loop ports)
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/application.hpp"
#include "lib/app.hpp"
#include "lib/core/loop.hpp"
#include "lib/core/state.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

struct StartupHooks {
  // ---- analytics (files, updates and analytics module)
  std::function<void(const App& app)> analytics_init;
  std::function<ulo::rt::JoinHandle<bool>(const App& app, std::string event, nlohmann::json props)> capture;
  std::function<void(const App& app, const std::string& subject)> identify;
  std::function<void(const App& app)> reset_identity;
  std::function<void(const App& app)> report_last_panic;
  std::function<void(const App& app, const std::string& subject)> drop_stale_user_id;

  // ---- the round window (shell: windows and cursor). Defaults are built in (startup.cpp):
  // cover the primary monitor, click-through.
  std::function<ulo::Result<void>(const App& app)> place_main_window;
  std::function<void(const App& app, bool on)> set_focusable;
  // The cursor loop task (ends when the runtime stops).
  std::function<ulo::rt::Task<void>(App app)> track_cursor;

  // ---- hotkeys and tray (shell: hotkeys, tray, settings)
  // The user's keys from hotkeys.json (action name -> key text).
  std::function<std::map<std::string, std::string>(const App& app)> load_hotkeys_file;
  // Resolves the six entries from custom keys (empty at the first resolution) and the environment.
  std::function<std::vector<HotkeyEntry>(const std::map<std::string, std::string>& custom)> resolve_hotkeys;
  // Registers the entries (errors recorded on the entries).
  std::function<void(const App& app, std::vector<HotkeyEntry>& entries)> register_hotkeys;
  // The key handler of the global-shortcut service (never waits).
  std::function<void(const App& app, const ulo::fw::KeyChord& key, ulo::fw::KeyState state)> on_shortcut;
  // The tray menu; the default has the version line, sign in/out and Quit.
  std::function<ulo::Result<ulo::fw::TrayMenu>(const App& app)> build_tray_menu;
  // A tray item chosen (main thread), with start-up's `busy` and `restart_pending` for the update
  // check. The default handles "signin", "signout" and "quit".
  std::function<void(const App& app, const std::string& item, Flag busy, Flag restart_pending)> on_tray_menu_event;
  // The settings files read by setup (defaults: the small readers of this module).
  std::function<std::optional<std::string>(const App& app)> load_microphone;
  std::function<std::uint32_t(const App& app)> load_ulo_size;
  std::function<bool(const App& app)> load_compact;

  // ---- updates
  std::function<ulo::rt::Task<void>(App app, Flag busy, Flag restart_pending)> update_loop;

  // ---- files
  std::function<void(const App& app, std::vector<std::filesystem::path> paths)> upload_dropped_files;
  std::function<void(ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> bytes)>
      save_task_file_job;

  // ---- the seam context job and the typing thread (start-up's main-loop ports call them)
  std::function<void(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch)> send_seam_job;
  std::function<void(App app, ulo::rt::Receiver<std::string> texts)> start_typing;
};

// The hooks, filled once by every module's fill function (first call).
const StartupHooks& startup_hooks();

// One per module, each in its own file.
void fill_analytics_hooks(StartupHooks& h);
void fill_windows_hooks(StartupHooks& h);
void fill_hotkeys_hooks(StartupHooks& h);
void fill_update_hooks(StartupHooks& h);
void fill_files_hooks(StartupHooks& h);
void fill_seam_hooks(StartupHooks& h);

}  // namespace ulo_lib
