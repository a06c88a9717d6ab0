/*
 * Keeps small choices as one file each in the application's folder and reads them back at
 * start-up. Paths come from one helper, and an unresolved folder passes through as none, which the
 * loaders answer with their defaults and the writers by writing nothing. The loaders share one
 * text reader and leave the meaning of the text to the settings_files parsers.
 */
#include "lib/base/settings.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shell_model/settings_files.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;
namespace sf = settings_files;

namespace {
// The folder is asked for on each call; nothing is cached.
std::optional<fs::path> in_app_dir(AppHandle& app, std::string_view name) {
  auto dir = app.app_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}
}  // namespace

std::optional<fs::path> compact_file_path(AppHandle& app) { return in_app_dir(app, "compact"); }
std::optional<fs::path> ulo_size_file_path(AppHandle& app) { return in_app_dir(app, "ulo-size"); }
std::optional<fs::path> mode_file_path(AppHandle& app) { return in_app_dir(app, "mode"); }
std::optional<fs::path> microphone_file_path(AppHandle& app) { return in_app_dir(app, "microphone"); }

std::optional<std::string> write_setting_file(const std::optional<fs::path>& path, std::string_view bytes,
                                              std::string_view what) {
  if (!path) return std::string(kNotKeptText);
  // The log gets the path and the real cause, while the caller gets the fixed text meant for the
  // user.
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    ulo::log::error(ulo::log::kCore, "keeping {} in {}: {}", what, path->string(), why);
    return std::string(kNotKeptText);
  };
  std::error_code ec;
  // A bare file name has an empty parent path, and there is no folder to make for it.
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    // Tests the error code and not the return value, because create_directories also returns false
    // when the folder already exists.
    if (ec) return fail(ec.message());
  }
  // The writer returns 0 on success and an errno value otherwise.
  if (int e = ulo::folders::write_whole_file(*path, bytes)) return fail(std::strerror(e));
  return std::nullopt;
}

// Unlike write_setting_file, this returns nothing to the caller, so a failure shows up only as a
// warning in the log.
void save_microphone(AppHandle& app, const std::optional<std::string>& id) {
  auto path = microphone_file_path(app);
  if (!path) return;
  std::error_code ec;
  if (!id) {
    fs::remove(*path, ec);  // false without an error when it was missing
    if (ec) ulo::log::warn(ulo::log::kCore, "keeping the microphone choice: {}", ec.message());
    return;
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    ulo::log::warn(ulo::log::kCore, "keeping the microphone choice: {}", ec.message());
    return;
  }
  if (int e = ulo::folders::write_whole_file(*path, *id))
    ulo::log::warn(ulo::log::kCore, "keeping the microphone choice: {}", std::strerror(e));
}

// A none result has two forms: `error` untouched means the file is missing, `error` filled means
// it could not be read or decoded. The string is not cleared here, so pass an empty one.
std::optional<std::string> read_setting_text(const fs::path& path, std::string* error) {
  auto failed = [&](int e) -> std::optional<std::string> {
    if (error && e != ENOENT) *error = std::strerror(e);
    return std::nullopt;
  };
  auto read = ulo::folders::read_whole_file(path);
  if (auto* e = std::get_if<int>(&read)) return failed(*e);
  std::string bytes = std::move(std::get<std::string>(read));
  auto text = sf::setting_text_of_bytes(std::move(bytes));
  if (!text && error) *error = "not UTF-8 text";
  return text;
}

bool load_compact(AppHandle& app) {
  auto path = compact_file_path(app);
  if (!path) return false;
  // A missing file is handed on as none, and read_compact decides what that means.
  return sf::read_compact(read_setting_text(*path));
}

std::uint32_t load_ulo_size(AppHandle& app) {
  auto path = ulo_size_file_path(app);
  if (!path) return sf::kDefaultUloSize;
  std::string error;
  auto text = read_setting_text(*path, &error);
  if (!text) {
    // An empty error means the file does not exist, which is normal before a size was ever chosen,
    // so the default of 54 is used without a warning.
    if (!error.empty())
      ulo::log::warn(ulo::log::kCore, "reading {}: {}; the ulo keeps its default size", path->string(), error);
    return sf::kDefaultUloSize;
  }
  return sf::parse_ulo_size(*text);
}

std::optional<std::string> load_microphone(AppHandle& app) {
  auto path = microphone_file_path(app);
  if (!path) return std::nullopt;
  // No error string is passed, so an unreadable file goes on as none, just like a missing one, and
  // nothing is logged.
  return sf::read_microphone(read_setting_text(*path));
}

}  // namespace ulo_lib
