#pragma once
// The microphone watcher as the running application uses it: on a change it rebuilds the tray and
// emits "ulo:mics" (null). The watcher itself (audio/capture.hpp) knows only its callback.
//
//   audio::spawn_mic_watch(app);   // setup; the thread "mic-watch" runs for the program's life
#include <chrono>
#include <stop_token>

#include "audio/capture.hpp"
#include "lib/app.hpp"

namespace ulo_lib::audio {

// The change report to `app`: refresh_tray_menu, then "ulo:mics" with a null payload.
MicsChanged mics_changed_to(App app);

// `watch_microphones` reporting to `app`; returns once `stop` is asked for.
void watch_microphones(App app, std::stop_token stop = {});
// Starts "mic-watch" (detached) reporting to `app`; see the callback form in audio/capture.hpp.
void spawn_mic_watch(App app, std::stop_token stop = {});

}  // namespace ulo_lib::audio
