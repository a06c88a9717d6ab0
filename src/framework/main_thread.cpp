// Work handed to the desktop's main thread, with or without waiting for it.
#include "framework/application.hpp"
#include "platform/desktop.hpp"

namespace ulo::fw {

bool is_main_thread() { return platform::on_main_thread(); }

void run_on_main(std::function<void()> fn) {
  if (platform::on_main_thread()) fn();
  else platform::post_to_main(std::move(fn));
}

std::string main_loop_ended_text() { return "the main loop has ended"; }

ulo::Result<void> run_on_main_and_wait(const std::function<void()>& fn) {
  if (!platform::run_on_main_and_wait(fn)) return ulo::Error(main_loop_ended_text(), MainLoopEnded{});
  return {};
}

}  // namespace ulo::fw
