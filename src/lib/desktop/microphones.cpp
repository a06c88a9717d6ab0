#include "lib/desktop/microphones.hpp"

#include "audio/capture.hpp"
#include "lib/base/settings.hpp"
#include "lib/base/state.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

std::vector<tray_model::MicInput> known_microphones() {
  std::vector<tray_model::MicInput> out;
  for (auto& m : audio::watched_input_devices()) out.push_back({m.id, m.label});
  return out;
}

void restore_microphone(AppHandle& app) { app.state().chosen_microphone.set(load_microphone(app)); }

void choose_microphone(AppHandle& app, const std::optional<std::string>& id) {
  std::optional<std::string> choice = id && !id->empty() ? id : std::nullopt;
  ulo::log::info(ulo::log::kCore, "microphone chosen: {}", choice ? *choice : std::string("system default"));
  save_microphone(app, choice);
  app.state().chosen_microphone.set(choice);
  (void)app.refresh_tray_menu();
}

}  // namespace ulo_lib
