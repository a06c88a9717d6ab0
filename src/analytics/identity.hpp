#pragma once
// The install and user identities, kept in two small files of the application folder so that
// they outlast a restart: "install-id" (a version-4 UUID, 36 characters) and "user-id" (the
// signed-in account's subject, exactly as its ID token gives it). Both hold the bare text: no
// line end, no byte-order mark.
//
// The account code calls, when it installs new tokens with a subject (after `identify`):
//   drop_stale_user_id(app_dir, sub);          // before the new refresh token is saved
//   write_id_file(*analytics_file(app_dir, "user-id"), sub);   // once it was saved
// and at sign-out (after "signed out" was captured) and after a refused refresh:
//   reset_identity(analytics, app_dir);
// Every call runs to its end with plain blocking file calls and reports no error.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ulo::analytics {

class Analytics;

// `name` in the application folder; none without the folder. Nothing is created.
std::optional<std::filesystem::path> analytics_file(const std::optional<std::filesystem::path>& app_dir,
                                                    std::string_view name);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// The reading rule of both files: the whole file as UTF-8 text, trimmed; none when the file is
// missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_id_file(const std::filesystem::path& path);
// The whole file as UTF-8 text, untrimmed; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Writes `text` whole (missing folders made); a failure logs "keeping {path}: {reason}" at the
// warn level.
void write_id_file(const std::filesystem::path& path, const std::string& text);
// A new version-4 UUID text from the system's random source (lower case, hyphenated).
std::string make_install_id();
// A new install id, stored in `path` (a failure only logs); returned either way.
std::string new_install_id(const std::filesystem::path& path);

// Removes "user-id" unless it holds `subject` (trimmed, byte for byte); quietly.
void drop_stale_user_id(const std::optional<std::filesystem::path>& app_dir, const std::string& subject);
// Anonymous again under a new install id: "user-id" removed, a new "install-id" written, and
// both ids of `analytics` set to it. Does nothing without a state.
void reset_identity(const std::shared_ptr<Analytics>& analytics, const std::optional<std::filesystem::path>& app_dir);

}  // namespace ulo::analytics
