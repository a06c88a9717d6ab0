/*
 * Runs the application's step over the shared values alone. `core_step` places them in an
 * otherwise default `AppModel`, calls `app_step`, then reads the next values back and passes both
 * effect lists through `narrow`.
 */
#include "lib/turn/core_model.hpp"

#include <type_traits>
#include <utility>

namespace ulo_lib::turn {

namespace {

template <class T, class V>
struct is_alternative;
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// The step's effects as core effects: the same values, a narrower variant.
std::vector<CoreEffect> narrow(std::vector<AppEffect> effects) {
  std::vector<CoreEffect> out;
  out.reserve(effects.size());
  for (auto& e : effects) {
    std::visit(
        [&](auto& v) {
          // The choice is made at compile time per alternative, so an effect type missing from
          // `CoreEffect` is dropped here without an error.
          if constexpr (is_alternative<std::decay_t<decltype(v)>, CoreEffect>::value) out.emplace_back(std::move(v));
        },
        e);
  }
  return out;
}

}  // namespace

CoreStep core_step(CoreModel model, CoreMsg msg) {
  AppModel app;
  app.mode = std::move(model.mode);
  app.flags = Flags{model.busy, model.listening, model.relisten, model.restart_pending};
  app.gate.at_gate = model.at_gate;
  app.gate.editing = model.editing;

  auto step = app_step(std::move(app), std::move(msg));
  AppModel& m = step.model;
  // Filled by position: `busy` follows `relisten` here but comes first in `Flags` above, and
  // swapped bools would still compile.
  CoreModel next{std::move(m.mode), m.flags.listening, m.flags.relisten, m.flags.busy,
                 m.gate.at_gate,    m.gate.editing,    m.flags.restart_pending};
  return CoreStep{std::move(next), narrow(std::move(step.first)), narrow(std::move(step.effects))};
}

}  // namespace ulo_lib::turn
