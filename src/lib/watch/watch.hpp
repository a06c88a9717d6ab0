#pragma once
// The watch socket (replies the server tells unasked, task states, worker lines, task files) and
// the developer-mode poll. Both are long-lived tasks started once by setup.
//
//   rt::spawn([=]() { return watch_socket(app, server, app->state().token_watch, msg_tx,
//                                         task_waiting, told, watch_seams); });
//   rt::spawn([=]() { return poll_dev_mode(app, app->state().token_watch, app->state().dev_mode); });
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "link/link.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

// What the watch socket needs of other parts, as plain functions (setup fills them; tests fake).
struct WatchSeams {
  // A prepared fresh_token call, run before every dial.
  link::TokenRequest token_request;
  // The gate's fetch of the waiting action, awaited; announce_empty as the gate defines it.
  std::function<ulo::rt::Task<void>(bool announce_empty)> fetch_pending;
  // The user's Downloads folder (or why it could not be found).
  std::function<ulo::Result<std::filesystem::path>()> downloads_dir;
  // Saves a task file (run on the blocking pool, not awaited). Gets the folder lookup's outcome.
  // Without one, a file is logged as not saved.
  std::function<void(ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> bytes)>
      save_task_file;
  // Redial delays (tests shorten nothing: the runtime's paused clock drives them).
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  // How often the sign-in state and told_cell are looked at.
  std::chrono::milliseconds signin_poll{1000};
  std::chrono::milliseconds told_poll{5};
};

// The real seams (library ulo_watch_setup: fresh_token, the gate's fetch_pending, the XDG
// Downloads folder) with the task-file saver given by the caller (save_task_file_job).
WatchSeams default_watch_seams(
    App app, TokenWatch token_watch, MsgSender main_tx,
    std::function<void(ulo::Result<std::filesystem::path>, std::string, std::vector<std::uint8_t>)> save_task_file);

// The same with the real saver, save_task_file_job: each task file lands in the Downloads folder.
WatchSeams default_watch_seams(App app, TokenWatch token_watch, MsgSender main_tx);

// The delay after `d`: min(2 d, max).
std::chrono::milliseconds next_watch_delay(std::chrono::milliseconds d, std::chrono::milliseconds max);

// Keeps "{server}/watch" open while signed in and dials again after every loss (1, 2, 4 .. 30 s;
// any event resets it). Ends when the runtime stops (its stop signal), closing the link, and
// otherwise never. `server` is the WebSocket form of the address.
ulo::rt::Task<void> watch_socket(App app, std::string server, TokenWatch token_watch, MsgSender main_tx,
                                 Flag task_waiting, ToldCellPtr told, WatchSeams seams);

// What the developer-mode poll needs; defaults are the real ones.
struct DevPollSeams {
  // The HTTP base address, read afresh for every request (server_base_url).
  std::function<std::string()> base_url;
  std::optional<std::string> extra_ca_pem;  // tests
  std::chrono::milliseconds retry{30000};
};

// Asks "{base}/dev" once per sign-in (again every 30 s only while asking fails), keeps the answer
// in `dev_mode` and emits "ulo:dev"; a sign-out stores false and emits it. Ends when the token
// cell goes away (never, in practice) or the runtime stops; a request under way is then left to
// the blocking pool.
ulo::rt::Task<void> poll_dev_mode(App app, TokenWatch token_watch, Flag dev_mode, DevPollSeams seams = {});

}  // namespace ulo_lib
