#pragma once
// The microphone watcher as the running application uses it: it rebuilds the tray once the first
// list is there and on every change, and on a change emits "ulo:mics" (null). The watcher itself (audio/capture.hpp) knows only its callback.
//
//   audio::spawn_mic_watch(app);   // setup; the thread "mic-watch" runs until the program's end
#include <chrono>
#include <stop_token>

#include "audio/capture.hpp"
#include "lib/app.hpp"

namespace ulo_lib::audio {

// The report to `app`: refresh_tray_menu, then (on a change) "ulo:mics" with a null payload.
MicsChanged mics_changed_to(App app);

// `watch_microphones` reporting to `app`; returns once `stop` is asked for.
void watch_microphones(App app, std::stop_token stop = {});
// Starts "mic-watch" (a thread of the application's, `AppState::threads`) reporting to `app`;
// see the callback form in audio/capture.hpp.
void spawn_mic_watch(App app, std::stop_token stop = {});

}  // namespace ulo_lib::audio
