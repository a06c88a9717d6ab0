#pragma once
// The road of every change of the core values into the main loop, which alone runs their step
// (`turn::app_step`): a key, a command, the tray or the update flow posts its message on the
// application's core queue and, where it needs the outcome, waits for the loop's answer.
//
//   post_core(app, turn::cmsg::SetMode{turn::Mode::dictate()});       // a key: fire and forget
//   auto left = co_await ask_core(app, turn::cmsg::FeedbackClick{});  // the presses left to wait for
#include <vector>

#include "lib/app.hpp"
#include "lib/turn/core_model.hpp"
#include "runtime/async.hpp"

namespace ulo_lib {

// Puts `m` on the core queue without waiting; the loop takes it before the next turn message.
void post_core(AppHandle& app, turn::CoreMsg m);

// Posts `m` and waits for the loop to have stepped it and carried out its effects; gives the
// effects left to the caller (`PressAndWait`). Throws `std::runtime_error` when the step failed (nothing
// changed) or the loop is gone or the program ends before it answers.
ulo::rt::Task<std::vector<turn::CoreEffect>> ask_core(App app, turn::CoreMsg m);

}  // namespace ulo_lib
