// The dropped-files and selected-files roads into the workspace upload.
#include "lib/files/files.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/page_events.hpp"
#include "lib/session/session.hpp"
#include "runtime/json.hpp"
#include "runtime/server_url.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;

std::string line_payload(std::string_view text) { return payload::text(text); }

namespace {

// Both roads: the token before any path is looked at, the address read after the wait.
rt::Task<std::string> upload_with_fresh_token(std::vector<std::filesystem::path> paths, App app, TokenWatch token_watch,
                                              UploadOptions options) {
  auto asking = fresh_token(app, token_watch);
  std::string token = co_await std::move(asking);
  std::string server = ulo::server_base_url();
  auto uploading = workspace_upload(std::move(paths), std::move(server), std::move(token), std::move(options));
  co_return co_await std::move(uploading);
}

}  // namespace

rt::Task<std::string> upload_selected_files(std::vector<std::filesystem::path> paths, App app, TokenWatch token_watch,
                                            UploadOptions options) {
  auto uploading =
      upload_with_fresh_token(std::move(paths), std::move(app), std::move(token_watch), std::move(options));
  co_return co_await std::move(uploading);
}

rt::Task<void> upload_dropped_files(App app, std::vector<std::filesystem::path> paths, UploadOptions options) {
  TokenWatch token_watch = app->state().token_watch;
  auto uploading = upload_with_fresh_token(std::move(paths), app, std::move(token_watch), std::move(options));
  std::string text = co_await std::move(uploading);
  // The plain event: no Timeout follows an upload's line.
  if (!text.empty()) app->emit(event::line, line_payload(text));
}

void on_main_window_drop(const App& app, std::string_view window_label, std::vector<std::filesystem::path> paths) {
  if (window_label != "main") return;
  (void)app->state().tasks->spawn(
      [app, paths = std::move(paths)]() mutable { return upload_dropped_files(app, std::move(paths)); });
}

}  // namespace ulo_lib
