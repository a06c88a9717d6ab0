#include "lib/voice/mic_watch.hpp"

#include "lib/base/page_events.hpp"
#include "lib/base/state.hpp"

namespace ulo_lib::audio {

MicsChanged mics_changed_to(App app) {
  return [app = std::move(app)](const std::vector<MicInput>&, bool first) {
    (void)app->refresh_tray_menu();
    if (!first) app->emit(event::mics, payload::null());
  };
}

void watch_microphones(App app, std::stop_token stop) {
  watch_microphones(std::move(stop), mics_changed_to(std::move(app)));
}

void spawn_mic_watch(App app, std::stop_token stop) {
  // A thread of the application's own, which the program's end stops and joins.
  auto owner = app->state().threads;
  spawn_mic_watch(*owner, mics_changed_to(std::move(app)), std::move(stop));
}

}  // namespace ulo_lib::audio
