// Start-up hooks of the files module: files dropped on the round window go to the workspace;
// task files from the watch socket land in Downloads.
#include "download/task_file.hpp"
#include "lib/files/files.hpp"
#include "lib/shell/startup_hooks.hpp"

namespace ulo_lib {

void fill_files_hooks(StartupHooks& h) {
  h.upload_dropped_files = [](const App& app, std::vector<std::filesystem::path> paths) {
    on_main_window_drop(app, "main", std::move(paths));
  };
  h.save_task_file_job = [](ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> bytes) {
    save_task_file_job(std::move(name), std::move(bytes), std::move(dir));
  };
}

}  // namespace ulo_lib
