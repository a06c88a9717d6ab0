// Work handed to the desktop's main thread, with or without waiting for it.
#include <condition_variable>
#include <exception>
#include <mutex>

#include "framework/application.hpp"
#include "platform/desktop.hpp"

namespace ulo::fw {

bool is_main_thread() { return platform::on_main_thread(); }

void run_on_main(std::function<void()> fn) {
  if (platform::on_main_thread()) fn();
  else platform::post_to_main(std::move(fn));
}

void run_on_main_and_wait(const std::function<void()>& fn) {
  if (platform::on_main_thread()) {
    fn();
    return;
  }
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr ex;
  };
  auto w = std::make_shared<Wait>();
  platform::post_to_main([w, &fn] {
    try {
      fn();
    } catch (...) {
      w->ex = std::current_exception();
    }
    std::lock_guard l(w->m);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->m);
  w->cv.wait(l, [&] { return w->done; });
  if (w->ex) std::rethrow_exception(w->ex);
}

}  // namespace ulo::fw
