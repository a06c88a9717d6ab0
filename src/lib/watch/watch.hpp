#pragma once
// The watch socket (replies the server tells unasked, task states, worker lines, task files) and
// the developer-mode poll. Both are long-lived tasks that the setup step starts once, in the
// program's group, whose stop ends them; the socket's link runs in the same group, and the
// socket's end waits for the task files it is still saving.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "link/link.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

// What the watch socket needs of other parts. Every function has a harmless default, so a fake
// overrides only what it watches; setup's are `default_watch_ports`. The socket's task keeps the
// ports alive, and hands them to the blocking pool with each task file.
class WatchPorts {
public:
  virtual ~WatchPorts() = default;
  // A prepared fresh_token call, run before every dial. Default: none (an empty token).
  virtual link::TokenRequest token_request() { return {}; }
  // The gate's fetch of the waiting action, awaited; announce_empty as the gate defines it.
  // Default: nothing fetched.
  virtual ulo::rt::Task<void> fetch_pending(bool announce_empty);
  // The user's Downloads folder (or why it could not be found). Default: none.
  virtual ulo::Result<std::filesystem::path> downloads_dir();
  // Saves a task file (run on the blocking pool, not awaited). Gets the folder lookup's outcome.
  // Default: the file is logged as not saved.
  virtual void save_task_file(ulo::Result<std::filesystem::path> dir, std::string name,
                              std::vector<std::uint8_t> bytes);
  // How the watch link dials (tests: their own CA). Default: the program's own settings.
  virtual link::DialSettings dial_settings() { return {}; }
  // Redial delays (tests shorten nothing: the runtime's paused clock drives them).
  virtual std::chrono::milliseconds first_delay() { return std::chrono::milliseconds(1000); }
  virtual std::chrono::milliseconds max_delay() { return std::chrono::milliseconds(30000); }
  // How often the sign-in state is looked at.
  virtual std::chrono::milliseconds signin_poll() { return std::chrono::milliseconds(1000); }
};
using WatchPortsPtr = std::shared_ptr<WatchPorts>;

// The real ports (library ulo_watch_setup: fresh_token, the gate's fetch_pending, the XDG
// Downloads folder) with the task-file saver given by the caller (save_task_file_job).
WatchPortsPtr default_watch_ports(
    App app, TokenWatch token_watch, MsgSender main_tx,
    std::function<void(ulo::Result<std::filesystem::path>, std::string, std::vector<std::uint8_t>)> save_task_file);

// The same with the real saver, save_task_file_job: each task file lands in the Downloads folder.
WatchPortsPtr default_watch_ports(App app, TokenWatch token_watch, MsgSender main_tx);

// The delay after `d`: min(2 d, max).
std::chrono::milliseconds next_watch_delay(std::chrono::milliseconds d, std::chrono::milliseconds max);

// Keeps "{server}/watch" open while signed in and dials again after every loss (1, 2, 4 .. 30 s;
// any event resets it). Ends when the runtime stops (its stop signal), closing the link, and
// otherwise never. `server` is the WebSocket form of the address.
ulo::rt::Task<void> watch_socket(App app, std::string server, TokenWatch token_watch, MsgSender main_tx,
                                 Flag task_waiting, ToldCellPtr told,
                                 WatchPortsPtr ports = std::make_shared<WatchPorts>());

// What the developer-mode poll needs; the defaults are the real ones, so a fake overrides only
// what it changes.
class DevPollPorts {
public:
  virtual ~DevPollPorts() = default;
  // The HTTP base address, read afresh for every request. Default: server_base_url.
  virtual std::string base_url();
  // Also trusted besides the system's roots (tests). Default: none.
  virtual std::optional<std::string> extra_ca_pem() { return std::nullopt; }
  // The wait before asking again while asking fails.
  virtual std::chrono::milliseconds retry() { return std::chrono::milliseconds(30000); }
};

// Asks "{base}/dev" once per sign-in (again every 30 s only while asking fails), keeps the answer
// in `dev_mode` and emits "ulo:dev"; a sign-out stores false and emits it. Ends when the token
// cell goes away (never, in practice) or the runtime stops; a request under way is then left to
// the blocking pool.
ulo::rt::Task<void> poll_dev_mode(App app, TokenWatch token_watch, Flag dev_mode,
                                  std::shared_ptr<DevPollPorts> ports = std::make_shared<DevPollPorts>());

}  // namespace ulo_lib
