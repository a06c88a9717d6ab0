// Start-up hooks of the hotkeys file, resolution and registration, the key handler, the tray
// menu and the settings readers.
#include "lib/shell/startup_hooks.hpp"

#include "hotkeys/hotkeys.hpp"
#include "hotkeys/hotkeys_file.hpp"
#include "lib/base/settings.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "lib/desktop/tray.hpp"

namespace ulo_lib {

namespace hk = hotkeys;

void fill_hotkeys_hooks(StartupHooks& h) {
  // The map is keyed by the action's name as text, the form that resolve_hotkeys below turns back
  // into actions. A null handle gives an empty map, so resolution then runs with no custom keys.
  h.load_hotkeys_file = [](const App& app) {
    std::map<std::string, std::string> out;
    if (!app) return out;
    for (const auto& [action, text] : hk::load_hotkeys_file(app->app_dir()))
      out.emplace(std::string(hk::action_name(action)), text);
    return out;
  };
  h.resolve_hotkeys = [](const std::map<std::string, std::string>& custom) {
    // Names that parse_action_name does not know are dropped here without a message, so one
    // unknown entry does not stop the others from being resolved. The environment lookup is passed
    // along with the map.
    hk::CustomKeyMap map;
    for (const auto& [name, text] : custom)
      if (auto a = hk::parse_action_name(name)) map[*a] = text;
    return hk::resolve_hotkeys(map, hk::hotkey_env_lookup);
  };
  h.register_hotkeys = [](const App& app, std::vector<HotkeyEntry>& entries) { register_hotkeys(*app, entries); };
  h.on_shortcut = [](const App& app, const ulo::fw::KeyChord& key, ulo::fw::KeyState state) {
    on_shortcut(app, key, state);
  };
  h.build_tray_menu = [](const App& app) { return build_tray_menu(app); };
  h.on_tray_menu_event = [](const App& app, const std::string& item, Flag busy, Flag restart_pending) {
    on_tray_menu_event(app, item, busy, restart_pending);
  };
  // Unlike load_hotkeys_file above, these three readers dereference the handle without a null
  // test, so the caller must pass a live one.
  h.load_microphone = [](const App& app) { return load_microphone(*app); };
  h.load_ulo_size = [](const App& app) { return load_ulo_size(*app); };
  h.load_compact = [](const App& app) { return load_compact(*app); };
}

}  // namespace ulo_lib
