/*
 * Carries the user's key choices between a `CustomKeyMap` and its JSON file. Loading finds the
 * path, reads the whole file and parses it; saving builds the text, writes it to a part file and
 * renames that into place. Key texts are not checked here: one that is no key loads normally and
 * is passed over later by `candidate_keys`. Unknown action names are dropped on reading, so
 * loading and then saving removes them from the file.
 */
#include "hotkeys/hotkeys_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/folders.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace ulo_lib::hotkeys {

std::variant<CustomKeyMap, std::string> parse_hotkeys_file(std::string_view text) {
  auto doc = ulo::json::parse(text);
  if (!doc) return doc.error().message();
  if (!doc->is_object()) return ulo::json::invalid_type(*doc, "a map").message();
  // Every value is checked before any is kept: one bad member refuses the whole file.
  for (const auto& m : doc->members()) {
    // Applies to unknown names too: {"other": 1} refuses the file, {"other": "x"} is merely
    // skipped.
    if (!m.value.is_string()) return ulo::json::invalid_type(m.value, "a string").message();
  }
  CustomKeyMap out;
  for (const auto& m : doc->members()) {
    if (auto a = parse_action_name(m.key)) out[*a] = m.value.as_string();  // later one wins
  }
  return out;
}

std::string hotkeys_file_text(const CustomKeyMap& custom) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [a, text] : custom) members.emplace_back(std::string(action_name(a)), text);
  // The map runs in enum order (listen, history, dictate); sorted, the file has dictate, history,
  // listen.
  std::sort(members.begin(), members.end());  // byte order of the names
  if (members.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, text] : members) {
    // The separator goes before each member, so no comma trails the last.
    out += first ? "\n" : ",\n";
    first = false;
    out += "  ";
    // Dumped as JSON strings so that quotes and backslashes in a key text are escaped.
    out += ulo::json::dump(nlohmann::json(name));
    out += ": ";
    out += ulo::json::dump(nlohmann::json(text));
  }
  out += "\n}";
  return out;
}

std::optional<std::filesystem::path> hotkeys_file_path(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  return *folder / kHotkeysFileName;
}

CustomKeyMap load_hotkeys_file(const std::optional<std::filesystem::path>& folder) {
  auto path = hotkeys_file_path(folder);
  if (!path) return {};
  auto read = ulo::folders::read_whole_file(*path);
  if (auto* e = std::get_if<int>(&read)) {
    // No file just means that nothing was customised yet, so it is not logged.
    if (*e != ENOENT) {
      ulo::log::error(ulo::log::kCore, "reading {}: {}; the default hotkeys stand", path->string(), std::strerror(*e));
    }
    return {};
  }
  auto parsed = parse_hotkeys_file(std::get<std::string>(read));
  if (auto* msg = std::get_if<std::string>(&parsed)) {
    ulo::log::error(ulo::log::kCore, "{}: {}; the default hotkeys stand", path->string(), *msg);
    return {};
  }
  return std::get<CustomKeyMap>(std::move(parsed));
}

std::optional<std::string> save_hotkeys_file(const std::optional<std::filesystem::path>& folder,
                                             const CustomKeyMap& custom) {
  auto path = hotkeys_file_path(folder);
  if (!path) return std::string(kHotkeysNotKeptText);
  auto fail = [&](const std::string& why) {
    ulo::log::error(ulo::log::kCore, "writing {}: {}", path->string(), why);
    return std::optional<std::string>(std::string(kHotkeysNotKeptText));
  };
  std::error_code ec;
  // A folder that already exists is no error, so this also serves every later save.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  // Not write_file_atomic: the part file keeps a name of its own and stays when the rename fails,
  // so the choice just made can still be found.
  auto part = *path;
  // Replaces ".json" as a whole, giving "hotkeys.json.part" beside the real file.
  part.replace_extension("json.part");
  // The old file is untouched until the rename, so a failed write leaves the earlier choices in
  // place.
  if (int e = ulo::folders::write_whole_file(part, hotkeys_file_text(custom))) return fail(std::strerror(e));
  std::filesystem::rename(part, *path, ec);
  if (ec) return fail(ec.message());
  return std::nullopt;
}

}  // namespace ulo_lib::hotkeys
