#pragma once
// The small settings files in the application's folder, one value per file, written whole:
// "compact", "ulo-size", "mode", "microphone". A choice is applied for the running program first
// and written afterwards; a file that cannot be written leaves the choice in force for this run.
//
//   if (auto err = write_setting_file(compact_file_path(app), "1", "the compact choice")) reject(*err);
//   std::uint32_t size = load_ulo_size(app);  // start-up keeps it through restore_look
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hotkeys/hotkeys_file.hpp"
#include "lib/app.hpp"

namespace ulo_lib {

// What the user is told when a setting could not be kept (the same for hotkeys.json).
inline constexpr std::string_view kNotKeptText = hotkeys::kHotkeysNotKeptText;

// Each file's path in the application's folder; none when the folder cannot be resolved.
std::optional<std::filesystem::path> compact_file_path(AppHandle& app);
std::optional<std::filesystem::path> ulo_size_file_path(AppHandle& app);
std::optional<std::filesystem::path> mode_file_path(AppHandle& app);
std::optional<std::filesystem::path> microphone_file_path(AppHandle& app);

// Makes the file's folder (with its parents) and writes `bytes` as the whole file. None on
// success. Without a path: `kNotKeptText` at once, nothing logged. A folder or file that cannot
// be written logs "keeping {what} in {path}: {error}" at error level and gives `kNotKeptText`.
std::optional<std::string> write_setting_file(const std::optional<std::filesystem::path>& path, std::string_view bytes,
                                              std::string_view what);

// Writes the chosen microphone's id, or removes the file for the system default (a missing file
// is fine). Without a folder nothing happens; any failure is only logged ("keeping the
// microphone choice: {}").
void save_microphone(AppHandle& app, const std::optional<std::string>& id);

// Start-up readers. Each trims the file's text; a file that is not valid UTF-8 is unreadable.
// "compact": true exactly for "1"; anything else, or no file, false (never logged).
bool load_compact(AppHandle& app);
// "ulo-size": `parse_ulo_size` of the text; 54 without a folder or file; another read error logs
// "reading {path}: {error}; the ulo keeps its default size" and gives 54.
std::uint32_t load_ulo_size(AppHandle& app);
// "microphone": the id; none (the system default) for an empty text, no file or no folder.
std::optional<std::string> load_microphone(AppHandle& app);

// The whole file as text (none when missing, unreadable or not valid UTF-8); `error` gets the
// system's error text when the read failed for a reason other than a missing file.
std::optional<std::string> read_setting_text(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace ulo_lib
