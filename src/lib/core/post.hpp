#pragma once
// The road of every change of the core values into the main loop, which alone runs their step
// (`turn::app_step`): a key, a command, the tray or the update flow posts its message on the
// application's core queue and, where it needs the outcome, waits for the loop's answer.
//
//   post_core(app, turn::post_msg::SetMode{turn::Mode::dictate()});       // a key: fire and forget
//   bool press = co_await ask_core(app, turn::post_msg::FeedbackClick{});  // a press left to send
#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "lib/turn/app_model.hpp"
#include "runtime/async.hpp"

namespace ulo_lib {

// Puts `m` on the core queue without waiting; the loop takes it before the next turn message.
void post_core(AppHandle& app, turn::CoreMsg m);

// Posts `m` and waits for the loop to have stepped it and carried out its effects; true when the
// step left the caller a `Press` to put on the main queue, waiting for room (`PressAndWait`).
// Throws `std::runtime_error` when the step failed (nothing changed) or the loop is gone or the
// program ends before it answers.
ulo::rt::Task<bool> ask_core(App app, turn::CoreMsg m);
// The same, with the loop's whole answer (a restart it leaves to the poster).
ulo::rt::Task<CoreAnswer> ask_core_answer(App app, turn::CoreMsg m);

}  // namespace ulo_lib
