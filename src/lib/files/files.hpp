#pragma once
// The two roads of the workspace upload. Both take a fresh token first (fresh_token may wait up
// to 5 s for a due refresh), then the server's HTTP address, then run `workspace_upload`; their
// texts and log lines are the same.
//
// Files dropped on the round window. The desktop host calls, on the main thread, for every drop
// (it returns at once; drops on other windows are ignored):
//
//   on_main_window_drop(app, window_label, paths);   // spawns upload_dropped_files for "main"
//
// Files selected in the file manager. The seam job (a blocking-pool job, after it has queued the
// seam context) runs, for a non-empty selection:
//
//   std::string text = rt::block_on(upload_selected_files(paths, app, token_watch));
//   if (!text.empty()) app->emit("ulo:line", line_payload(text));   // then release held frames
//
// Neither road queues a `Timeout` after its line: the line goes out as the plain event.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "runtime/async.hpp"
#include "upload/workspace.hpp"

namespace ulo_lib {

// {"text": text}, the payload of "ulo:line".
std::string line_payload(std::string_view text);

// The task for one drop: fresh token, server address, the upload, its line (none when empty).
ulo::rt::Task<void> upload_dropped_files(App app, std::vector<std::filesystem::path> paths, UploadOptions options = {});

// The window hook's part for a drop: spawns upload_dropped_files (handle dropped) when the window
// is the round window, "main"; anything else does nothing. Never waits.
void on_main_window_drop(const App& app, std::string_view window_label, std::vector<std::filesystem::path> paths);

// The upload of the items selected in the file manager: its outcome text (empty: show nothing).
ulo::rt::Task<std::string> upload_selected_files(std::vector<std::filesystem::path> paths, App app,
                                                 TokenWatch token_watch, UploadOptions options = {});

}  // namespace ulo_lib
