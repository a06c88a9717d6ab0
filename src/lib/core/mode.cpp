#include "lib/core/mode.hpp"

#include "shell_model/settings_files.hpp"
#include "lib/base/settings.hpp"
#include "lib/core/post.hpp"

namespace ulo_lib {

void set_mode(AppHandle& app, turn::Mode new_mode) { post_core(app, turn::post_msg::SetMode{std::move(new_mode)}); }

std::optional<turn::Mode> load_mode(AppHandle& app) {
  auto path = mode_file_path(app);
  if (!path) return std::nullopt;
  // Read like the other settings files: missing, unreadable or not UTF-8 text gives none.
  auto text = read_setting_text(*path);
  if (!text) return std::nullopt;
  return settings_files::read_mode_is_dictate(text) ? turn::Mode::dictate() : turn::Mode::normal();
}

}  // namespace ulo_lib
