#pragma once
// A readable form of the application step's effect lists for failure messages: the effects that carry
// something worth seeing print it, any other prints as its index in its list's variant.
#include <string>
#include <variant>
#include <vector>

#include "lib/turn/app_model.hpp"
#include "lib/turn/turn_names.hpp"

namespace ulo_test {

namespace effects_text_detail {

namespace t = ulo_lib::turn;

inline std::string part(const t::app_effect::Turn& v) { return t::debug_text(v.effect) + "@" + std::to_string(v.gen); }
inline std::string part(const t::app_effect::Skipped& v) { return "Skipped(" + t::debug_text(v.effect) + ")"; }
inline std::string part(const t::app_effect::ArmLineTimer& v) { return "ArmLineTimer@" + std::to_string(v.gen); }
inline std::string part(const t::app_effect::PublishTold& v) { return "PublishTold(" + std::to_string(v.count) + ")"; }
inline std::string part(const t::app_effect::Log& v) { return "Log(" + v.text + ")"; }
inline std::string part(const t::app_effect::Line& v) { return "Line(" + v.text + ")"; }
inline std::string part(const t::app_effect::EmitMode& v) { return "EmitMode(" + t::debug_text(v.mode) + ")"; }
inline std::string part(const t::app_effect::KeepMode& v) { return "KeepMode(" + t::debug_text(v.mode) + ")"; }
inline std::string part(const t::app_effect::Focusable& v) { return "Focusable(" + std::to_string(v.on) + ")"; }
inline std::string part(const t::app_effect::RestartLater& v) {
  return "RestartLater(" + std::to_string(v.after.count()) + " ms)";
}

}  // namespace effects_text_detail

// The effects joined by ", ".
template <class Effect>
std::string effects_text(const std::vector<Effect>& effects) {
  std::string out;
  for (const auto& e : effects) {
    if (!out.empty()) out += ", ";
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { effects_text_detail::part(v); }) out += effects_text_detail::part(v);
          else out += "#" + std::to_string(Effect(v).index());
        },
        e);
  }
  return out;
}

}  // namespace ulo_test
