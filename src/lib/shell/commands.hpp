#pragma once
// The command dispatcher: every call that passed the access check reaches `handle_invoke`.
// It knows the program's commands by exact name; each row of the table says whether the body
// runs at once (on the main thread, inside the call) or as a task on the runtime (answered when
// it ends). A name that is not in the table gives false and the framework answers
// "command {} not found".
//
// Adding a command: one row in `command_table()` (commands.cpp), e.g.
//   {"ulo_tap", Runs::AtOnce, [](const App& app, fw::Invocation& inv) { ...; inv.resolve(nullptr); }},
//   {"gate_click", Runs::AsTask, {}, [](App app, std::shared_ptr<fw::Invocation> inv) -> rt::Task<void> {...}},
// Bodies read their arguments with the readers of framework/invoke.hpp, in the table's order,
// and reject with the reader's text on the first refusal.
#include <functional>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"
#include "lib/app.hpp"
#include "runtime/async.hpp"

namespace ulo_lib {

enum class Runs { AtOnce, AsTask };

struct Command {
  std::string_view name;
  Runs runs = Runs::AtOnce;
  // AtOnce: runs inside the call on the main thread; must answer `inv` before returning and
  // never wait.
  std::function<void(const App& app, ulo::fw::Invocation& inv)> body;
  // AsTask: a task on the runtime that owns the call and answers it when it ends (it may wait).
  std::function<ulo::rt::Task<void>(App app, std::shared_ptr<ulo::fw::Invocation> inv)> task;
};

// The program's commands (the rows filled so far).
const std::vector<Command>& command_table();

// The dispatcher over `table` (the program's by default).
bool handle_invoke(const App& app, ulo::fw::Invocation&& inv);
bool handle_invoke(const App& app, ulo::fw::Invocation&& inv, const std::vector<Command>& table);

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
