#pragma once
// Small settings files in the application's folder: one value per file, written whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.hpp"

namespace ulo_lib {

// What the user is told when a setting could not be kept.
inline constexpr std::string_view kNotKeptText = "It works now, but it could not be kept: it is gone at the next start.";

// Makes the folder when missing and writes `text` as the whole file. On failure logs the error
// "keeping {what} in {path}: {error}" and gives `kNotKeptText` for the caller to show; none on
// success.
std::optional<std::string> write_setting_file(const std::filesystem::path& path, std::string_view text,
                                              std::string_view what);

// The "mode" file in the application's folder; none when the folder cannot be resolved.
std::optional<std::filesystem::path> mode_file_path(AppHandle& app);

}  // namespace ulo_lib
