#pragma once
// The program's folders on Linux (XDG base directories), each made when missing:
//   app_dir()       $XDG_CONFIG_HOME/app.tolvex.ulo (default ~/.config/app.tolvex.ulo), mode 0700:
//                   settings, hotkeys.json, identity files, the refresh token
//   log_dir()       $XDG_STATE_HOME/app.tolvex.ulo/logs (default ~/.local/state/...)
//   cache_dir_path() $XDG_CACHE_HOME/app.tolvex.ulo (default ~/.cache/...): what the web view
//                   and the media framework keep and can make again (only resolved here)
//   data_dir_path()  $XDG_DATA_HOME/app.tolvex.ulo (default ~/.local/share/...): the installed
//                   versions and the web view's stored data (only resolved here)
//   downloads_dir() the XDG Downloads folder: XDG_DOWNLOAD_DIR of
//                   $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads
// A relative XDG_* value is ignored (the XDG rule). The home folder is $HOME, else the
// password database. Errors name the folder: "making the application folder {}: {}".
//
//   auto dir = folders::app_dir();             // Result<std::filesystem::path>
//   if (!dir) return dir.error();
//   write_file(*dir / "compact", "1");
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/error.hpp"

namespace ulo::folders {

// Made when missing (0700).
Result<std::filesystem::path> app_dir();
Result<std::filesystem::path> log_dir();
Result<std::filesystem::path> downloads_dir();

// The same paths, resolved only (nothing is made); none when no home folder can be found.
std::optional<std::filesystem::path> app_dir_path();
std::optional<std::filesystem::path> log_dir_path();
std::optional<std::filesystem::path> downloads_dir_path();
std::optional<std::filesystem::path> cache_dir_path();
std::optional<std::filesystem::path> data_dir_path();

// The user's home folder: $HOME when absolute, else the password database.
std::optional<std::filesystem::path> home_dir();

// A whole file's bytes, or the errno of the failed open or read (ENOENT when it is missing).
std::variant<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes the bytes as the whole file (made with mode 0666 less the umask, or emptied first); 0,
// or the errno of the failed open, write or close. Like every descriptor of the program, the
// file's is never inherited by a child process.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ulo::folders
