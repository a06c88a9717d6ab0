#pragma once
// A main loop over a test's application state, for code that posts to it (the keys' mode
// changes, the commands, the update flow) where the test drives no turn, or only a step of one
// (`send`). The loop's presses go to the sender the config names (by default the state's main
// queue, which the test reads); its own turn queue carries only what the test sends. Make it after the state's cells are set up,
// and let it go (or `stop()`) before the application handle goes.
//
//   ulo_test::CoreLoop loop(app);
//   ulo_lib::set_mode(*app, turn::Mode::dictate());
//   loop.settle();  // every post made so far has been stepped and its effects carried out
#include <chrono>
#include <memory>
#include <utility>

#include "lib/core/loop.hpp"
#include "runtime/runtime.hpp"

namespace ulo_test {

class CoreLoop {
public:
  // Over the cells of `app`'s state and the given flags (fresh ones when none).
  explicit CoreLoop(ulo_lib::App app, ulo_lib::Flag busy = nullptr, ulo_lib::Flag restart_pending = nullptr)
      : CoreLoop(ulo_lib::loop_config_from_state(app, std::move(busy), std::move(restart_pending), nullptr)) {}
  // Over the cells `config` names; its queue is the loop's own.
  explicit CoreLoop(ulo_lib::LoopConfig config) : app_(config.app) {
    auto [t, r] = ulo::rt::channel<ulo_lib::turn::Msg>(1);
    idle_tx_ = std::move(t);
    config.rx = std::move(r);
    if (config.server.empty()) config.server = "ws://127.0.0.1:1";
    loop_ = ulo::rt::spawn(ulo_lib::run_main_loop(std::move(config), std::make_shared<ulo_lib::LoopPorts>()));
  }
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;
  ~CoreLoop() { stop(); }

  // Waits until the loop has taken every post made before this call; false when it is gone.
  bool settle() {
    auto [reply_tx, reply_rx] = ulo::rt::channel<ulo_lib::CoreAnswer>(1);
    if (app_->state().core.tx.try_send(ulo_lib::CorePost{std::nullopt, std::move(reply_tx)}) !=
        ulo::rt::TrySend::Ok)
      return false;
    return bool(reply_rx.recv_blocking_for(std::chrono::seconds(10)));
  }
  // Puts `m` on the loop's own turn queue, waiting for room; the test waits for what the step does.
  bool send(ulo_lib::turn::Msg m) { return idle_tx_.send_blocking(std::move(m)); }
  // Closes the loop's queue and waits for it to end.
  void stop() {
    if (!loop_.valid()) return;
    idle_tx_.reset();
    (void)loop_.wait();
    loop_ = {};
  }

private:
  ulo_lib::App app_;
  ulo_lib::MsgSender idle_tx_;
  ulo::rt::JoinHandle<void> loop_;
};

}  // namespace ulo_test
