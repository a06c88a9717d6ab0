#pragma once
// Emitters to the pages and the caption's clear-line timer.
//
// Every "ulo:" event goes to every open window as compact JSON; emitting never waits and a failed
// emission is ignored. The event names and their payload writers are the page contract
// (lib/base/page_events.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/base/page_events.hpp"
#include "lib/base/state.hpp"
#include "lib/turn/turn.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib {

// How long a caption line stays before the clear-line timer puts `Timeout` on the main queue.
inline constexpr std::chrono::seconds kLineClearDelay{8};

// "ulo:state" with {"state": name}.
void emit_state(AppHandle& app, turn::Presence presence);
// "ulo:line" with {"text": text}, then arms `clear_line_later` with no generation (whenever the
// managed main-queue sender is set, whatever the text and the turn). For status lines of other
// parts (sign-in, sign-out, the gate, the update check).
void emit_line(AppHandle& app, std::string text);
// "ulo:line" only, without arming any timer (the main loop's `Line` effect, mode changes, the
// listen key without a session).
void emit_line_without_timer(AppHandle& app, std::string_view text);
// "ulo:mode" with {"mode": name}.
void emit_mode(AppHandle& app, const turn::Mode& mode);
// "ulo:panel" with the signal tagged by "kind".
void emit_panel(AppHandle& app, const turn::TurnSignal& signal);

// A window event decided elsewhere (a link event's route: task states, worker lines, speech).
void emit_page(AppHandle& app, PageEvent page);

// A spawned task: waits 8 s, then puts `Timeout` stamped with `gen` on the queue, waiting for
// room; a closed queue is ignored. This form puts the task in the running task's group
// (`rt::spawn_beside`), whose stop ends its wait.
void clear_line_later(MsgSender tx, std::optional<std::uint64_t> gen);
// The same as a task of `owner`, whose stop ends its wait: the form `emit_line` (the
// application's tasks) and the main loop (its own) use.
void clear_line_later(ulo::rt::TaskGroup& owner, MsgSender tx, std::optional<std::uint64_t> gen);

}  // namespace ulo_lib
