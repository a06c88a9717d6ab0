// Readers of the enumerations and lists that commands take.
#include "lib/commands/commands_args.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "runtime/json.hpp"

namespace ulo_lib {

namespace fw = ulo::fw;

namespace {
// Builds the rejection for a complaint raised in this file, with the command's name and the key in
// its text. Errors that `arg_value` or `arg_tree` already made are passed on without it.
fw::ArgError refuse(const fw::Invocation& inv, std::string_view key, std::string complaint) {
  return fw::ArgError{fw::invalid_args_text(inv.name(), key, complaint)};
}
}  // namespace

std::optional<HotkeyAction> action_from_name(std::string_view name) { return hotkeys::parse_action_name(name); }

// `fields` and `names` run in parallel, so one index picks both the target and its member name;
// keep the two in the same order. The list form relies on that order too: [10, 20, 30, 40] gives x
// 10, y 20, w 30, h 40. Values are taken as sent, without the limits that `number_in` sets for
// shadows.
ulo::Result<hit::Area> read_area(const nlohmann::json& v) {
  hit::Area a;
  double* fields[] = {&a.x, &a.y, &a.w, &a.h};
  static constexpr const char* names[] = {"x", "y", "w", "h"};
  if (v.is_array()) {
    if (v.size() != 4)
      return ulo::Error(fmt::format("invalid length {}, expected struct Area with 4 elements", v.size()));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return ulo::Error(fmt::format("invalid type: {}, expected f64", fw::kind_of(v[i])));
      *fields[i] = v[i].get<double>();
    }
    return a;
  }
  if (v.is_object()) {
    // Members are tried in the order x, y, w, h and the first bad one ends the reading: {"x": 1,
    // "w": "a"} is refused for the missing `y`, not for `w`.
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) return ulo::Error(fmt::format("missing field `{}`", names[i]));
      if (!it->is_number()) return ulo::Error(fmt::format("invalid type: {}, expected f64", fw::kind_of(*it)));
      *fields[i] = it->get<double>();
    }
    return a;
  }
  return ulo::Error(fmt::format("invalid type: {}, expected struct Area", fw::kind_of(v)));
}

namespace {
// A number member within [lo, hi]; `optional` members may be missing (none then).
ulo::Result<std::optional<double>> number_in(const nlohmann::json& obj, const char* key, double lo, double hi,
                                             bool optional = false) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    // A missing optional member is a success that holds nothing, which callers can tell from an
    // error. A member that is present but null gets past this branch and is refused as a wrong
    // type.
    if (optional) return std::optional<double>();
    return ulo::Error(fmt::format("missing field `{}`", key));
  }
  if (!it->is_number()) return ulo::Error(fmt::format("invalid type: {}, expected f64", fw::kind_of(*it)));
  const double v = it->get<double>();
  // Written as a negated "inside" test so that NaN is refused: both comparisons are false for it,
  // while `v < lo || v > hi` would let it through. The bounds themselves are accepted.
  if (!(v >= lo && v <= hi)) return ulo::Error(fmt::format("`{}` {} is outside {}..{}", key, v, lo, hi));
  return std::optional<double>(v);
}

// What a window can show, in logical pixels, with room to spare: a box or a reach past it is no
// box of the page's.
constexpr double kMaxPlace = 16384, kMaxSize = 4096, kMaxBlur = 256, kMaxOffset = 512;

ulo::Result<fw::ShadowLayer> read_shadow_layer(const nlohmann::json& v) {
  if (!v.is_object()) return ulo::Error(fmt::format("invalid type: {}, expected struct Shadow", fw::kind_of(v)));
  fw::ShadowLayer l;
  // Each row pairs a member with its target in `l` and its limits. Offsets and spread may be
  // negative, blur may not.
  const std::tuple<const char*, double*, double, double> fields[] = {
      {"x", &l.x, -kMaxOffset, kMaxOffset},
      {"y", &l.y, -kMaxOffset, kMaxOffset},
      {"blur", &l.blur, 0, kMaxBlur},
      {"spread", &l.spread, -kMaxOffset, kMaxOffset},
  };
  for (const auto& [key, out, lo, hi] : fields) {
    // Read without `optional`, so a success holds a number and `**n` can unwrap first the result,
    // then the optional.
    auto n = number_in(v, key, lo, hi);
    if (!n) return n.error();
    *out = **n;
  }
  auto c = v.find("color");
  if (c == v.end()) return ulo::Error("missing field `color`");
  if (!c->is_array() || c->size() != 4)
    return ulo::Error(fmt::format("invalid type: {}, expected [red, green, blue, alpha]", fw::kind_of(*c)));
  double* rgba[] = {&l.r, &l.g, &l.b, &l.a};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& e = (*c)[i];
    // The three colours are sent as 0 to 255 and stored as 0 to 1; alpha is sent and stored as 0
    // to 1. So [255, 51, 0, 0.5] becomes r 1, g 0.2, b 0, a 0.5.
    const double top = i < 3 ? 255 : 1;
    if (!e.is_number()) return ulo::Error(fmt::format("invalid type: {}, expected f64", fw::kind_of(e)));
    const double x = e.get<double>();
    if (!(x >= 0 && x <= top)) return ulo::Error(fmt::format("a colour part {} is outside 0..{}", x, top));
    *rgba[i] = i < 3 ? x / 255 : x;
  }
  return l;
}
}  // namespace

// Checks run member by member and the first complaint is returned, so a caller gets either a
// complete box or one error, not a box that is partly filled.
ulo::Result<fw::BoxShadow> read_box_shadow(const nlohmann::json& v) {
  if (!v.is_object()) return ulo::Error(fmt::format("invalid type: {}, expected struct ShadowBox", fw::kind_of(v)));
  fw::BoxShadow b;
  auto x = number_in(v, "x", -kMaxPlace, kMaxPlace);
  if (!x) return x.error();
  b.x = **x;
  auto top = number_in(v, "y", -kMaxPlace, kMaxPlace, true);
  if (!top) return top.error();
  auto bottom = number_in(v, "bottom", -kMaxPlace, kMaxPlace, true);
  if (!bottom) return bottom.error();
  // Equal answers mean that both were given or neither was, and both cases are refused. With only
  // `y` the test compares true with false and the reading goes on.
  if (top.value().has_value() == bottom.value().has_value()) return ulo::Error("give one of `y` and `bottom`");
  // The optionals are copied whole, so the side that was not sent stays empty and tells which edge
  // the box is placed from.
  b.top = *top;
  b.bottom = *bottom;
  const std::tuple<const char*, double*> sizes[] = {{"w", &b.width}, {"h", &b.height}, {"r", &b.radius}};
  // Zero is accepted for a size or a radius; a negative number is not.
  for (const auto& [key, out] : sizes) {
    auto n = number_in(v, key, 0, kMaxSize);
    if (!n) return n.error();
    *out = **n;
  }
  // A box fading in or out tells its opacity; one at rest tells none.
  auto opacity = number_in(v, "opacity", 0, 1, true);
  if (!opacity) return opacity.error();
  b.opacity = opacity.value().value_or(1);
  auto layers = v.find("shadows");
  if (layers == v.end()) return ulo::Error("missing field `shadows`");
  if (!layers->is_array())
    return ulo::Error(fmt::format("invalid type: {}, expected a sequence", fw::kind_of(*layers)));
  // Counted before a layer is read, so an overlong list costs no parsing. Four layers pass, five
  // are refused, and an empty list gives a box without layers.
  if (layers->size() > kMaxShadowLayers)
    return ulo::Error(fmt::format("{} shadows, at most {}", layers->size(), kMaxShadowLayers));
  for (const auto& e : *layers) {
    auto l = read_shadow_layer(e);
    if (!l) return l.error();
    b.layers.push_back(l.value());
  }
  return b;
}

// The type is checked before `get<std::string>()`, which throws on a value that is not a string.
// The name lookup decides what is accepted; the variants in the complaint are plain text, so a new
// page must be added there by hand.
fw::ArgResult<Page> arg_page(const fw::Invocation& inv, std::string_view key) {
  auto v = fw::arg_value(inv, key);
  if (!v) return fw::ArgError{v.error()};
  if (!v.value().is_string())
    return refuse(inv, key, fmt::format("invalid type: {}, expected enum Page", fw::kind_of(v.value())));
  auto name = v.value().get<std::string>();
  if (auto p = page_from_name(name)) return *p;
  return refuse(inv, key, fmt::format("unknown variant `{}`, expected `connect` or `live`", name));
}

// Follows the same steps as `arg_page`, with `action_from_name` as the lookup; its complaint also
// spells the names out by hand.
fw::ArgResult<HotkeyAction> arg_action(const fw::Invocation& inv, std::string_view key) {
  auto v = fw::arg_value(inv, key);
  if (!v) return fw::ArgError{v.error()};
  if (!v.value().is_string())
    return refuse(inv, key, fmt::format("invalid type: {}, expected enum Action", fw::kind_of(v.value())));
  auto name = v.value().get<std::string>();
  if (auto a = action_from_name(name)) return *a;
  return refuse(inv, key,
                fmt::format("unknown variant `{}`, expected one of `listen`, `history`, `dictate`, `record`, "
                            "`meeting`, `normal`",
                            name));
}

// All or nothing: the first rectangle that does not read refuses the whole argument, and those
// read before it are dropped. An empty list is a valid value and gives an empty vector.
fw::ArgResult<std::vector<hit::Area>> arg_areas(const fw::Invocation& inv, std::string_view key) {
  auto v = fw::arg_value(inv, key);
  if (!v) return fw::ArgError{v.error()};
  if (!v.value().is_array())
    return refuse(inv, key, fmt::format("invalid type: {}, expected a sequence", fw::kind_of(v.value())));
  std::vector<hit::Area> out;
  out.reserve(v.value().size());
  for (const auto& e : v.value()) {
    auto a = read_area(e);
    if (!a) return refuse(inv, key, a.error().message());
    out.push_back(a.value());
  }
  return out;
}

fw::ArgResult<std::vector<DraftEdit>> arg_draft_edits(const fw::Invocation& inv, std::string_view key) {
  auto v = fw::arg_value(inv, key);
  if (!v) return fw::ArgError{v.error()};
  if (!v.value().is_array())
    return refuse(inv, key, fmt::format("invalid type: {}, expected a sequence", fw::kind_of(v.value())));
  // Read from the strict reader's tree: a member named twice inside an edit is refused there.
  auto tree = fw::arg_tree(inv, key);
  // The value checked above served only for the list test; the edits themselves come from this
  // second reading of the same key.
  if (!tree) return fw::ArgError{tree.error()};
  auto edits = read_draft_edits_tree(tree.value());
  if (!edits) return refuse(inv, key, edits.error().chain());
  // `value()` names an object inside `edits`, so without the move the whole list would be copied
  // into the answer.
  return std::move(edits.value());
}

fw::ArgResult<std::vector<fw::BoxShadow>> arg_box_shadows(const fw::Invocation& inv, std::string_view key) {
  auto v = fw::arg_value(inv, key);
  if (!v) return fw::ArgError{v.error()};
  if (!v.value().is_array())
    return refuse(inv, key, fmt::format("invalid type: {}, expected a sequence", fw::kind_of(v.value())));
  // The limit is tested before the loop, so a list of nine boxes is refused without one being
  // read.
  if (v.value().size() > kMaxShadowBoxes)
    return refuse(inv, key, fmt::format("{} boxes, at most {}", v.value().size(), kMaxShadowBoxes));
  std::vector<fw::BoxShadow> out;
  // The order sent is kept, and one bad box refuses the whole list under the command's name and
  // key.
  for (const auto& e : v.value()) {
    auto b = read_box_shadow(e);
    if (!b) return refuse(inv, key, b.error().message());
    out.push_back(std::move(b.value()));
  }
  return out;
}

}  // namespace ulo_lib
