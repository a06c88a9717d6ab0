#pragma once
// The command dispatcher: every call that passed the access check reaches `handle_invoke`.
// It knows the program's commands by exact name. Each command is one row of `command_table()`:
// its name, whether the body runs at once (on the main thread, inside the call) or as a task on
// the runtime (answered when it ends), the window groups that may call it, the arguments it reads
// and what it answers, and the body. The access grants (`access_table`) and the page's typed
// command map (web/src/native.gen.ts, written by `page_maps_ts`) are derived from these rows, so
// a command is named once. A name that is not in the table gives false and the framework answers
// "command {} not found".
//
// A row, e.g.
//   {.name = "gate_click", .runs = Runs::AsTask, .task = gate_click, .groups = kRoundWindow,
//    .args = arg_defs(kGateClickArgs), .returns = Returns::null},
// A body reads its arguments through the same list its row's `args` come from
// (lib/commands/arg_list.hpp), in that order, and rejects with the reader's text on the first
// refusal.
#include <functional>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"
#include "lib/app.hpp"
#include "lib/commands/commands_args.hpp"
#include "runtime/async.hpp"

namespace ulo_lib {

enum class Runs { AtOnce, AsTask };

// The window groups of the access grants, as bits of a row's `groups`.
enum Group : unsigned {
  kRoundWindow = 1u << 0,   // "round-window": the window "main"
  kPagesWindow = 1u << 1,   // "pages-window": the window "pages"
  kAccountPages = 1u << 2,  // "account-pages": the windows "notes" and "pages"
};

// How an argument is read (the reader of framework/invoke.hpp or commands_args.hpp it goes to).
enum class ArgKind { text, number, unsigned_int, integer, flag, optional_text, page, action, areas, draft_edits };

struct ArgDef {
  std::string_view key;
  ArgKind kind = ArgKind::text;
};

// What a command answers when it resolves (a rejection is always a text).
enum class Returns { null, optional_text, hotkey_rows, mic_list, unsigned_int, flag };

struct Command {
  std::string_view name;
  Runs runs = Runs::AtOnce;
  // AtOnce: runs inside the call on the main thread; must answer `inv` before returning and
  // never wait.
  std::function<void(const App& app, ulo::fw::Invocation& inv)> body;
  // AsTask: a task on the runtime that owns the call and answers it when it ends (it may wait).
  std::function<ulo::rt::Task<void>(App app, std::shared_ptr<ulo::fw::Invocation> inv)> task;
  // The groups whose windows may call it (bits of Group).
  unsigned groups = 0;
  // The arguments in the order the body reads them.
  std::vector<ArgDef> args;
  Returns returns = Returns::null;
};

// The program's commands.
const std::vector<Command>& command_table();

// The dispatcher over `table` (the program's by default).
bool handle_invoke(const App& app, ulo::fw::Invocation&& inv);
bool handle_invoke(const App& app, ulo::fw::Invocation&& inv, const std::vector<Command>& table);

}  // namespace ulo_lib
