/*
 * Holds the compact look, the ulo's size and the microphone choice for the pages window. The look
 * lives in two cells of the app state, which `restore_look` fills from the files. A setter of the
 * look changes its cell, tells the round window, then writes the file, and the answer depends on
 * that write alone. The microphone goes through `choose_microphone`, and its answer is built
 * afresh from the state and the known devices.
 */
#include "lib/commands/settings_commands.hpp"

#include "audio/capture.hpp"
#include "shell_model/settings_files.hpp"
#include "lib/base/page_events.hpp"
#include "lib/base/state.hpp"
#include "lib/base/settings.hpp"
#include "lib/desktop/desktop.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace sf = settings_files;
using ulo::log::kCore;

bool has_round_window(const App& app) {
  if (auto* desk = desktop_of(app)) return desk->window("main") != nullptr;
  return app != nullptr;
}

namespace {
// The round window hears of a new setting when there is one; a failure to tell it is only logged
// ("{what}: {reason}"), the setting stands.
void tell_round_window(const App& app, std::string_view event, std::string payload, std::string_view what) {
  if (!has_round_window(app)) return;
  try {
    app->emit(event, std::move(payload));
  } catch (const std::exception& e) {
    ulo::log::warn(kCore, "{}: {}", what, e.what());
  }
}
}  // namespace

// Only fills the cells: no event is sent and no file is written.
void restore_look(AppHandle& app) {
  app.state().ulo_size.set(load_ulo_size(app));
  app.state().compact.set(load_compact(app));
}

bool compact_get(AppHandle& app) { return app.state().compact.get(); }

Answer<bool> compact_set(const App& app, bool on) {
  app->state().compact.set(on);
  tell_round_window(app, event::compact, payload::compact(on), "telling the ulo to go compact");
  (void)app->capture("compact changed", nlohmann::json{{"on", on}});
  if (auto err = write_setting_file(compact_file_path(*app), sf::compact_text(on), "the compact choice")) return *err;
  return on;
}

std::uint32_t ulo_size_get(AppHandle& app) { return app.state().ulo_size.get(); }

Answer<std::uint32_t> ulo_size_set(const App& app, std::int64_t size) {
  // Clamped while still a signed 64-bit number, so a negative or huge size is not first wrapped by
  // the narrowing. The cell, the event, the file and the answer all take this one value.
  const std::uint32_t clamped = sf::clamp_ulo_size(size);
  app->state().ulo_size.set(clamped);
  tell_round_window(app, event::size, payload::size(clamped), "telling the ulo its new size");
  if (auto err = write_setting_file(ulo_size_file_path(*app), sf::ulo_size_text(clamped), "the ulo size")) return *err;
  return clamped;
}

nlohmann::ordered_json mic_list_json(const std::optional<std::string>& chosen,
                                     const std::vector<tray_model::MicInput>& inputs) {
  auto list = ulo::json::array();
  for (const auto& m : inputs) {
    auto entry = ulo::json::object();
    entry["id"] = m.id;
    entry["label"] = m.label;
    list.push_back(std::move(entry));
  }
  auto out = ulo::json::object();
  // `chosen` is always present, as null when there is no choice, and is not compared with
  // `inputs`: an id whose device is absent from the list is still reported.
  if (chosen) out["chosen"] = *chosen;
  else out["chosen"] = nullptr;
  out["inputs"] = std::move(list);
  return out;
}

nlohmann::ordered_json mics_get(AppHandle& app) {
  auto chosen = app.state().chosen_microphone.get();
  return mic_list_json(chosen, known_microphones());
}

nlohmann::ordered_json mic_set(AppHandle& app, const std::optional<std::string>& id) {
  choose_microphone(app, id);
  // Reads the cell again instead of echoing `id`, so the page gets the choice as it now stands.
  return mics_get(app);
}

}  // namespace ulo_lib
