// The real ports of the watch socket: fresh_token, the gate's fetch, the Downloads folder and the
// task-file saver.
#include "download/task_file.hpp"
#include "lib/core/gate.hpp"
#include "lib/session/session.hpp"
#include "lib/watch/watch.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace {

using Saver = std::function<void(ulo::Result<std::filesystem::path>, std::string, std::vector<std::uint8_t>)>;

// Binds the watch socket's ports to the application, the sign-in token and the main loop's queue.
// Ports not overridden here keep the behaviour of `WatchPorts`.
class SetupWatchPorts final : public WatchPorts {
public:
  SetupWatchPorts(App app, TokenWatch token_watch, MsgSender main_tx, Saver save)
      : app_(std::move(app)),
        token_watch_(std::move(token_watch)),
        main_tx_(std::move(main_tx)),
        save_(std::move(save)) {}

  link::TokenRequest token_request() override {
    // Captures copies and not `this`, so the request does not depend on these ports staying alive.
    // The token is asked for when the request is called, not when it is made.
    return [app = app_, tw = token_watch_]() { return fresh_token(app, tw); };
  }
  ulo::rt::Task<void> fetch_pending(bool announce_empty) override {
    // The socket passes true for `announce_empty` when the server reports that nothing waits any
    // more, and false when a task does.
    return gate::fetch_pending(app_, token_watch_, main_tx_, announce_empty);
  }
  ulo::Result<std::filesystem::path> downloads_dir() override { return ulo::folders::downloads_dir(); }
  void save_task_file(ulo::Result<std::filesystem::path> dir, std::string name,
                      std::vector<std::uint8_t> bytes) override {
    // Calling an empty `save_` would throw; the base version logs a warning and drops the file
    // instead.
    if (!save_) return WatchPorts::save_task_file(std::move(dir), std::move(name), std::move(bytes));
    save_(std::move(dir), std::move(name), std::move(bytes));
  }

private:
  App app_;
  TokenWatch token_watch_;
  MsgSender main_tx_;
  Saver save_;
};

}  // namespace

WatchPortsPtr default_watch_ports(App app, TokenWatch token_watch, MsgSender main_tx, Saver save_task_file) {
  return std::make_shared<SetupWatchPorts>(std::move(app), std::move(token_watch), std::move(main_tx),
                                           std::move(save_task_file));
}

WatchPortsPtr default_watch_ports(App app, TokenWatch token_watch, MsgSender main_tx) {
  auto saver = [](ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> bytes) {
    // The job takes the folder last. It is still a result here, so a failed folder lookup reaches
    // the job as an error.
    save_task_file_job(std::move(name), std::move(bytes), std::move(dir));
  };
  return default_watch_ports(std::move(app), std::move(token_watch), std::move(main_tx), std::move(saver));
}

}  // namespace ulo_lib
