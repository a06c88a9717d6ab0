// The real seams of the watch socket: fresh_token, the gate's fetch, the Downloads folder and the
// task-file saver.
#include "lib/core/gate.hpp"
#include "lib/session/session.hpp"
#include "lib/watch/watch.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"
#include "download/task_file.hpp"

namespace ulo_lib {

WatchSeams default_watch_seams(
    App app, TokenWatch token_watch, MsgSender main_tx,
    std::function<void(ulo::Result<std::filesystem::path>, std::string, std::vector<std::uint8_t>)> save_task_file) {
  WatchSeams s;
  // Copied and not moved: the closure outlives this call, and `fetch_pending` below needs the same
  // handles.
  s.token_request = [app, token_watch]() { return fresh_token(app, token_watch); };
  s.fetch_pending = [app, token_watch, main_tx](bool announce_empty) {
    return gate::fetch_pending(app, token_watch, main_tx, announce_empty);
  };
  s.downloads_dir = [] { return ulo::folders::downloads_dir(); };
  // Taken as it is, so an empty function leaves this seam empty.
  s.save_task_file = std::move(save_task_file);
  return s;
}

WatchSeams default_watch_seams(App app, TokenWatch token_watch, MsgSender main_tx) {
  // Adapts the argument order to the job's, and passes a failed folder lookup on unopened. Handing
  // over a fourth argument selects the overload above.
  auto saver = [](ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> bytes) {
    save_task_file_job(std::move(name), std::move(bytes), std::move(dir));
  };
  return default_watch_seams(std::move(app), std::move(token_watch), std::move(main_tx), std::move(saver));
}

}  // namespace ulo_lib
