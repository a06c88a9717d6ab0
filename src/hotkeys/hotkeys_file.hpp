#pragma once
// The user's own hotkeys as kept in "hotkeys.json" in the application's folder.
//
//   auto custom = load_hotkeys_file(folder);            // empty when there is no usable file
//   if (auto err = save_hotkeys_file(folder, custom)) show(*err);
//
// The file is one JSON object: action name -> key text. Reading accepts any object whose values
// are all strings (later duplicates win, unknown names are skipped); anything else drops the
// whole file, so a half-understood file never mixes with the defaults.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hotkeys/hotkeys.hpp"

namespace ulo_lib::hotkeys {

inline constexpr std::string_view kHotkeysFileName = "hotkeys.json";
inline constexpr std::string_view kHotkeysNotKeptText =
    "It works now, but it could not be kept: it is gone at the next start.";

// The map, or the JSON reader's message (with its position).
std::variant<CustomKeyMap, std::string> parse_hotkeys_file(std::string_view text);

// The written form: pretty JSON, two-space indent, members sorted by name in byte order, "{}"
// without members, no line break at the end.
std::string hotkeys_file_text(const CustomKeyMap& custom);

// `folder` is the application's folder; none when it cannot be resolved.
std::optional<std::filesystem::path> hotkeys_file_path(const std::optional<std::filesystem::path>& folder);

// Empty map when there is no folder, no file or no usable file (the last two log at error level
// except for a missing file).
CustomKeyMap load_hotkeys_file(const std::optional<std::filesystem::path>& folder);

// Writes "hotkeys.json.part", then renames it over "hotkeys.json". None on success, otherwise
// `kHotkeysNotKeptText` (logged as "writing {path}: {error}" unless there is no folder).
std::optional<std::string> save_hotkeys_file(const std::optional<std::filesystem::path>& folder,
                                             const CustomKeyMap& custom);

}  // namespace ulo_lib::hotkeys
