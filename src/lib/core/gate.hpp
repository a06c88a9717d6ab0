#pragma once
// The action gate: asks the server's pending-action endpoint whether an action waits, shows it,
// forwards the user's edits and passes on the yes or no.
//
// Every request goes to "{server_base_url}/pending" with "Authorization: Bearer {token}", the
// token that `token_watch` holds at that moment. Each request makes its own client.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/core/gate_records.hpp"
#include "lib/base/state.hpp"
#include "runtime/async.hpp"

namespace ulo_lib::gate {

// Time-outs of the three requests and of the recheck round.
inline constexpr std::chrono::seconds kAskTimeout{15};
inline constexpr std::chrono::seconds kAnswerTimeout{130};
inline constexpr std::chrono::seconds kAnswerConnectTimeout{10};
inline constexpr std::chrono::seconds kEditTimeout{15};
inline constexpr std::chrono::seconds kRecheckEvery{20};
inline constexpr std::chrono::seconds kTokenPoll{1};
inline constexpr std::chrono::milliseconds kGoneLineDelay{200};

inline constexpr std::string_view kGoneLine = "Nothing is waiting any more: it was answered or it expired.";

// The id of the action stored last ("" when none), as the handle's state keeps it.
std::string pending_id(AppHandle& app);

// Stores the action's id (or "") and emits "ulo:pending" ({"action":...} or {}).
void set_pending(AppHandle& app, const std::optional<PendingAction>& action);

// Asks whether an action waits (waits for a token first, 1 s at a time); stores and announces
// what it hears. `announce_empty`: a 204 also clears the gate and sends `Pending` without a line.
ulo::rt::Task<void> fetch_pending(App app, TokenWatch token_watch, MsgSender tx, bool announce_empty);

// The fetch after an answer or an edit whose outcome did not tell the new state: `fetch_pending`
// announcing an empty gate, skipped at once while signed out (it would wait for a token).
ulo::rt::Task<void> follow_up_fetch(App app, TokenWatch token_watch, MsgSender tx);

// Forever: every 20 s while the turn waits at the gate (needs set, not editing, not busy) asks
// whether the action still waits; a 204 clears the gate.
ulo::rt::Task<void> recheck_waiting_send(App app, TokenWatch token_watch, MsgSender tx,
                                         std::shared_ptr<GateKeys> gate_keys, Flag busy);

// Sends the user's answer ("key" for a gate key, "" for a click) and reacts to the server's; ends
// after its follow-up fetch. With no action held (no id) nothing is sent and the turn is told that
// none waits.
ulo::rt::Task<void> answer_gate(App app, TokenWatch token_watch, MsgSender tx, std::string via, bool send);

// `answer_gate` with via "key", then clears `answering`.
ulo::rt::Task<void> answer_gate_by_key(App app, TokenWatch token_watch, MsgSender tx, Flag answering, bool send);

// After 200 ms shows the line about a vanished action through `emit_line`.
ulo::rt::Task<void> show_gate_gone_line(App app);

// Fetches the action for the confirmation box only (no `Pending`).
ulo::rt::Task<void> fetch_box(App app, TokenWatch token_watch);
// Tasks that run `fetch_box` once (after a `Needs`, and for the `pending_now` command). The
// command's task only logs at info when there is no session (the page asks at every start).
void show_box(App app, TokenWatch token_watch);
void pending_now_task(App app, TokenWatch token_watch);

// The edit exchange: none on success, else the refusal text for the page.
ulo::rt::Task<std::optional<std::string>> edit_gate(App app, TokenWatch token_watch, MsgSender tx,
                                                    std::vector<DraftEdit> edits);

}  // namespace ulo_lib::gate
