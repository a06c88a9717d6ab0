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
#include "framework/window.hpp"
#include "lib/core/gate_records.hpp"
#include "lib/base/state.hpp"
#include "lib/desktop/pages.hpp"

namespace ulo_lib {

// "listen", "history", "dictate", "record", "meeting", "normal" (exact); none otherwise.
std::optional<HotkeyAction> action_from_name(std::string_view name);
using hotkeys::action_name;

// One rectangle as the page sends it: {"x","y","w","h"} (numbers, other members ignored) or
// [x, y, w, h]. The complaint text when it does not read.
ulo::Result<hit::Area> read_area(const nlohmann::json& value);

// The page's boxes and their shadows, sent as "shadows" along with "bubbles_at": a list of at
// most kMaxShadowBoxes of
//   {"x", "y" (its top) or "bottom" (from the page's bottom), "w", "h", "r" (its corners),
//    "opacity" (0-1, 1 when missing: the box's own, which its shadows show with),
//    "shadows": [{"x", "y", "blur", "spread", "color": [red, green, blue 0-255, alpha 0-1]}]}
// with at most kMaxShadowLayers shadows each; sizes and reaches past what a window can show are
// refused (a picture is painted for every box).
inline constexpr std::size_t kMaxShadowBoxes = 8;
inline constexpr std::size_t kMaxShadowLayers = 4;
ulo::Result<ulo::fw::BoxShadow> read_box_shadow(const nlohmann::json& value);

ulo::fw::ArgResult<Page> arg_page(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<HotkeyAction> arg_action(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<std::vector<hit::Area>> arg_areas(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<std::vector<DraftEdit>> arg_draft_edits(const ulo::fw::Invocation& inv, std::string_view key);
ulo::fw::ArgResult<std::vector<ulo::fw::BoxShadow>> arg_box_shadows(const ulo::fw::Invocation& inv,
                                                                          std::string_view key);

// A rejection helper for bodies: true when the argument was read (value in `out`).
template <class T>
bool read_arg(ulo::fw::Invocation& inv, ulo::fw::ArgResult<T> r, T& out) {
  if (!r) {
    inv.reject_text(r.error());
    return false;
  }
  out = std::move(r.value());
  return true;
}

}  // namespace ulo_lib
