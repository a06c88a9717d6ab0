#pragma once
// The argument readers of the command surface beyond the framework's plain kinds (text, number,
// unsigned, integer, flag, optional text in framework/invoke.hpp): the pages window's view, a
// hotkey action, the page's hit rectangles and the gate's draft edits. Each gives the value or
// the rejection text that names the command and the key.
//
//   auto page = arg_page(inv, "page");          // "connect" | "live"
//   if (!page) { inv.reject_text(page.error()); return; }
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "lib/core/gate_records.hpp"
#include "lib/core/state.hpp"

namespace ulo_lib {

// The views of the server's connect page that the pages window shows.
enum class Page { Connect, Live };

// "connect" / "live"; none for any other text (exact, case-sensitive).
std::optional<Page> page_from_name(std::string_view name);
// The fragment of the connect page: "connections" / "live".
std::string_view page_fragment(Page page);

// "listen", "history", "dictate", "record", "meeting", "normal" (exact); none otherwise.
std::optional<HotkeyAction> action_from_name(std::string_view name);
using hotkeys::action_name;

// One rectangle as the page sends it: {"x","y","w","h"} (numbers, other members ignored) or
// [x, y, w, h]. The complaint text when it does not read.
ulo::Result<hit::Area> read_area(const nlohmann::json& value);

ulo::fw::ArgResult<Page> arg_page(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<HotkeyAction> arg_action(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<std::vector<hit::Area>> arg_areas(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<std::vector<DraftEdit>> arg_draft_edits(const ulo::fw::Invocation& inv, std::string_view key);

}  // namespace ulo_lib
