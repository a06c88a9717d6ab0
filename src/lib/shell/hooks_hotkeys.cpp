// Start-up hooks of hotkeys file, resolution, registration, the key handler, the tray menu and settings readers.
// Fill the members of StartupHooks that belong here; start-up uses its built-in default (or
// skips the step) for every member left unset.
#include "lib/shell/startup_hooks.hpp"

#include "hotkeys/hotkeys.hpp"
#include "hotkeys/hotkeys_file.hpp"

namespace ulo_lib {
namespace {

namespace hk = hotkeys;

HotkeyEntry to_state_entry(const hk::HotkeyEntry& e) {
  HotkeyEntry out;
  out.error = e.error;
  out.key = hk::key_text_form(e.key);
  out.source = static_cast<HotkeySource>(static_cast<int>(e.source));
  out.action = static_cast<HotkeyAction>(static_cast<int>(e.action));
  return out;
}

}  // namespace

void fill_hotkeys_hooks(StartupHooks& h) {
  h.load_hotkeys_file = [](const App& app) {
    std::map<std::string, std::string> out;
    if (!app) return out;
    for (const auto& [action, text] : hk::load_hotkeys_file(app->app_dir())) {
      out.emplace(std::string(hk::action_name(action)), text);
    }
    return out;
  };
  h.resolve_hotkeys = [](const std::map<std::string, std::string>& custom) {
    hk::CustomKeyMap map;
    for (const auto& [name, text] : custom) {
      if (auto a = hk::parse_action_name(name)) map[*a] = text;
    }
    std::vector<HotkeyEntry> out;
    for (const auto& e : hk::resolve_hotkeys(map, hk::hotkey_env_lookup)) out.push_back(to_state_entry(e));
    return out;
  };
}

}  // namespace ulo_lib
