/*
 * Posts messages to the core queue; for an answer, the post carries the sending end of a one-slot
 * channel, and ask_core keeps only the press flag of what comes back.
 */
#include "lib/core/post.hpp"

#include <stdexcept>

#include "lib/base/state.hpp"
#include "runtime/runtime.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;

void post_core(AppHandle& app, turn::CoreMsg m) {
  (void)app.state().core.tx.try_send(CorePost{std::move(m), {}});  // unbounded: only a closed queue refuses
}

rt::Task<CoreAnswer> ask_core_answer(App app, turn::CoreMsg m) {
  auto [reply_tx, reply_rx] = rt::channel<CoreAnswer>(1);
  if (app->state().core.tx.try_send(CorePost{std::move(m), std::move(reply_tx)}) != rt::TrySend::Ok)
    throw std::runtime_error("the main loop is gone");
  auto stop = rt::stop_signal();
  auto answer_or_stop = rt::select(reply_rx.recv(), stop.stopped());
  auto got = co_await std::move(answer_or_stop);
  // Index 1 means the program is stopping; index 0 with an empty value means the reply channel
  // closed unanswered, as when the post is dropped. Both count as a lost loop.
  if (got.index() != 0 || !std::get<0>(got)) throw std::runtime_error("the main loop is gone");
  CoreAnswer a = std::move(*std::get<0>(got));
  if (a.failure) throw std::runtime_error(*a.failure);
  co_return a;
}

rt::Task<bool> ask_core(App app, turn::CoreMsg m) {
  auto answer = ask_core_answer(std::move(app), std::move(m));
  CoreAnswer a = co_await std::move(answer);
  co_return a.press_left;
}

}  // namespace ulo_lib
