// Readers of the enumerations and lists that commands take.
#include "lib/commands/commands_args.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "runtime/json.hpp"

namespace ulo_lib {

namespace fw = ulo::fw;

namespace {
fw::ArgError refuse(const fw::Invocation& inv, std::string_view key, std::string complaint) {
  return fw::ArgError{fw::invalid_args_text(inv.name(), key, complaint)};
}
}  // namespace

std::optional<HotkeyAction> action_from_name(std::string_view name) { return hotkeys::parse_action_name(name); }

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

fw::ArgResult<Page> arg_page(const fw::Invocation& inv, std::string_view key) {
  auto v = fw::arg_value(inv, key);
  if (!v) return fw::ArgError{v.error()};
  if (!v.value().is_string())
    return refuse(inv, key, fmt::format("invalid type: {}, expected enum Page", fw::kind_of(v.value())));
  auto name = v.value().get<std::string>();
  if (auto p = page_from_name(name)) return *p;
  return refuse(inv, key, fmt::format("unknown variant `{}`, expected `connect` or `live`", name));
}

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
  if (!tree) return fw::ArgError{tree.error()};
  auto edits = read_draft_edits_tree(tree.value());
  if (!edits) return refuse(inv, key, edits.error().chain());
  return std::move(edits.value());
}

}  // namespace ulo_lib
