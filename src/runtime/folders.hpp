#pragma once
// The program's folders on Linux (XDG base directories), each made when missing:
//   app_dir()       $XDG_CONFIG_HOME/app.tolvex.ulo (default ~/.config/app.tolvex.ulo), mode 0700:
//                   settings, hotkeys.json, identity files, the refresh token
//   log_dir()       $XDG_STATE_HOME/app.tolvex.ulo/logs (default ~/.local/state/...)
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

// The user's home folder: $HOME when absolute, else the password database.
std::optional<std::filesystem::path> home_dir();

// A whole file's bytes, or the errno of the failed open or read (ENOENT when it is missing).
std::variant<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes the bytes as the whole file (made with mode 0666 less the umask, or emptied first); 0,
// or the errno of the failed open, write or close. Like every descriptor of the program, the
// file's is never inherited by a child process.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ulo::folders
