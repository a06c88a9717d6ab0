#include "lib/core/gate.hpp"

#include "lib/core/emit.hpp"
#include "lib/base/page_events.hpp"
#include "lib/base/payloads.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_url.hpp"

namespace ulo_lib::gate {

namespace rt = ulo::rt;
namespace http = ulo::http;
using ulo::log::kCore;

namespace {

// The token that `token_watch` holds now; none when signed out.
std::optional<std::string> current_token(const TokenWatch& w) {
  auto t = w.get();
  if (t && t->empty()) return std::nullopt;
  return t;
}

http::Request request(std::string method, const std::string& token, std::chrono::milliseconds total) {
  http::Request req;
  req.method = std::move(method);
  req.url = ulo::server_base_url() + "/pending";
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.timeout = total;
  return req;
}

rt::Task<ulo::Result<http::Response>> ask(const std::string& token) {
  auto call = http::send(request("GET", token, kAskTimeout));
  co_return co_await std::move(call);
}

rt::Task<void> send_pending(const MsgSender& tx, std::optional<std::string> line) {
  // Waits for room: a `Pending` is never lost, only a closed queue drops it. (Every co_await
  // operand in this file is a named local: g++ 12 mishandles temporaries inside co_await.)
  auto op = tx.send(turn::msg(turn::input::Pending{std::move(line)}));
  (void)co_await op;
}

}  // namespace

std::string pending_id(AppHandle& app) { return app.state().pending_id.get(); }

void set_pending(AppHandle& app, const std::optional<PendingAction>& action) {
  app.state().pending_id.set(action ? action->id : std::string());
  app.emit(event::pending, pending_payload(action));
}

rt::Task<void> fetch_pending(App app, TokenWatch token_watch, MsgSender tx, bool announce_empty) {
  std::optional<std::string> token;
  // A fetch started before sign-in asks within a second of it; the program's end ends the wait.
  const auto stop = rt::stop_signal();
  while (!(token = current_token(token_watch))) {
    if (tx.is_closed()) co_return;
    auto nap = rt::until_stopped(rt::sleep_for(kTokenPoll), stop);
    if (!co_await nap) co_return;
  }
  auto asking = ask(*token);
  auto r = co_await std::move(asking);
  if (!r) {
    ulo::log::warn(kCore, "asking for a pending action: {:?}", r.error());
    co_return;
  }
  if (r->status != 200) {
    ulo::log::info(kCore, "nothing pending ({})", r->status_text());
    if (announce_empty && r->status == 204) {
      set_pending(*app, std::nullopt);
      auto sending = send_pending(tx, std::nullopt);
      co_await std::move(sending);
    }
    co_return;
  }
  auto action = read_pending_action(r->body);
  if (!action) {
    ulo::log::warn(kCore, "reading the pending action: {}", action.error());
    co_return;
  }
  ulo::log::info(kCore, "an action waits at the gate");
  set_pending(*app, *action);
  auto sending = send_pending(tx, action->line);
  co_await std::move(sending);
}

rt::Task<void> follow_up_fetch(App app, TokenWatch token_watch, MsgSender tx) {
  // Signed out since the answer: waiting for a token could last for ever and hold the answer
  // (and the page's click) open. The recheck and the fetch after the next sign-in find the action.
  if (!current_token(token_watch)) {
    ulo::log::info(kCore, "signed out; the gate is asked again after the next sign-in");
    co_return;
  }
  auto fetching = fetch_pending(std::move(app), std::move(token_watch), std::move(tx), true);
  co_await std::move(fetching);
}

namespace {
bool gate_waiting(const GateKeys& keys, const std::atomic<bool>& busy) {
  return keys.needs.load() && !keys.editing.load() && !busy.load();
}
}  // namespace

rt::Task<void> recheck_waiting_send(App app, TokenWatch token_watch, MsgSender tx, std::shared_ptr<GateKeys> gate_keys,
                                    Flag busy) {
  // Runs for the program's life; it stops once nobody reads the main queue any more, or at the
  // runtime's end (which would otherwise have to destroy it in the middle of its nap).
  const auto stop = rt::stop_signal();
  while (!tx.is_closed()) {
    auto nap = rt::until_stopped(rt::sleep_for(kRecheckEvery), stop);
    if (!co_await nap) co_return;
    if (!gate_waiting(*gate_keys, *busy)) continue;
    auto token = current_token(token_watch);
    if (!token) continue;
    auto asking = ask(*token);
    auto r = co_await std::move(asking);
    if (!r) {
      ulo::log::warn(kCore, "asking whether the send still waits: {:?}", r.error());
      continue;
    }
    if (r->status != 204) continue;  // a changed action is not noticed here
    // A turn or an edit that began while the request ran leaves the gate alone.
    if (!gate_waiting(*gate_keys, *busy)) continue;
    ulo::log::info(kCore, "the send the ulo waited at is gone (expired or answered elsewhere)");
    set_pending(*app, std::nullopt);
    auto sending = send_pending(tx, std::nullopt);
    co_await std::move(sending);
  }
}

rt::Task<void> answer_gate(App app, TokenWatch token_watch, MsgSender tx, std::string via, bool send) {
  auto token = current_token(token_watch);
  if (!token) {
    ulo::log::warn(kCore, "answering the gate without a session");
    co_return;
  }
  const std::string id = pending_id(*app);
  if (id.empty()) {
    // Without an id the server would choose what is approved: nothing is sent, and a gate that
    // holds no action lets the turn go.
    ulo::log::warn(kCore, "no action is held at the gate; the answer is not sent");
    auto sending = send_pending(tx, std::nullopt);
    co_await std::move(sending);
    co_return;
  }
  auto req = request("POST", *token, kAnswerTimeout);
  req.connect_timeout = kAnswerConnectTimeout;
  req.json = build_answer(send, via, id);
  auto call = http::send(std::move(req));
  auto r = co_await std::move(call);
  if (!r) {
    ulo::log::warn(kCore, "answering the gate: {:?}", r.error());
  } else if (r->status == 409) {
    ulo::log::info(kCore, "the gate was answered or expired before the click");
    auto sending = send_pending(tx, std::nullopt);
    co_await std::move(sending);
    app->state().tasks->spawn(show_gate_gone_line(app));
  } else if (r->status == 200) {
    auto answered = read_answered(r->body);
    if (!answered) {
      ulo::log::warn(kCore, "reading the gate's answer: {}", answered.error());
    } else {
      if (!answered->reply.empty()) emit_panel(*app, turn::signal::Reply{answered->reply});
      set_pending(*app, answered->next);
      ulo::log::info(kCore, "gate answered (send={}, via={}); next waiting: {}", send, via, answered->next.has_value());
      auto sending = send_pending(tx, answered->next ? std::optional<std::string>(answered->next->line) : std::nullopt);
      co_await std::move(sending);
      co_return;
    }
  } else {
    ulo::log::warn(kCore, "answering the gate ({})", r->status_text());
  }
  // The outcome did not tell the new state: ask the server again, announcing an empty gate.
  auto again = follow_up_fetch(app, token_watch, tx);
  co_await std::move(again);
}

rt::Task<void> answer_gate_by_key(App app, TokenWatch token_watch, MsgSender tx, Flag answering, bool send) {
  struct Clear {
    Flag f;
    ~Clear() { f->store(false); }
  } clear{answering};  // cleared however the answer ends
  auto answer = answer_gate(std::move(app), std::move(token_watch), std::move(tx), "key", send);
  co_await std::move(answer);
}

rt::Task<void> show_gate_gone_line(App app) {
  auto nap = rt::until_stopped(rt::sleep_for(kGoneLineDelay), rt::stop_signal());
  if (!co_await nap) co_return;
  emit_line(*app, std::string(kGoneLine));
}

rt::Task<void> fetch_box(App app, TokenWatch token_watch) {
  auto token = current_token(token_watch);
  if (!token) {
    ulo::log::warn(kCore, "no session to ask the box for");
    co_return;
  }
  auto asking = ask(*token);
  auto r = co_await std::move(asking);
  if (!r) {
    ulo::log::warn(kCore, "asking for the box: {:?}", r.error());
    co_return;
  }
  if (r->status != 200) {
    ulo::log::info(kCore, "nothing to show in the box ({})", r->status_text());
    co_return;
  }
  auto action = read_pending_action(r->body);
  if (!action) {
    ulo::log::warn(kCore, "reading the box: {}", action.error());
    co_return;
  }
  set_pending(*app, *action);
}

void show_box(App app, TokenWatch token_watch) {
  auto& tasks = *app->state().tasks;
  tasks.spawn(fetch_box(std::move(app), std::move(token_watch)));
}
void pending_now_task(App app, TokenWatch token_watch) {
  // The page asks as soon as it is up, before any sign-in: no session then is the normal case.
  if (!current_token(token_watch)) {
    ulo::log::info(kCore, "no session to ask the box for");
    return;
  }
  auto& tasks = *app->state().tasks;
  tasks.spawn(fetch_box(std::move(app), std::move(token_watch)));
}

rt::Task<std::optional<std::string>> edit_gate(App app, TokenWatch token_watch, MsgSender tx,
                                               std::vector<DraftEdit> edits) {
  auto token = current_token(token_watch);
  if (!token) co_return std::string("Sign in first.");
  ulo::log::info(kCore, "gate edit of {} draft(s)", edits.size());
  auto req = request("POST", *token, kEditTimeout);
  req.json = edit_body(edits);
  auto call = http::send(std::move(req));
  auto r = co_await std::move(call);
  if (!r) {
    ulo::log::warn(kCore, "editing the gate: {:?}", r.error());
    co_return std::string("Could not reach the server. Try again.");
  }
  switch (r->status) {
    case 200: {
      auto answered = read_answered(r->body);
      if (!answered) {
        ulo::log::warn(kCore, "reading the edit's answer: {}", answered.error());
        co_return std::string("The server could not take the edit. Try again.");
      }
      set_pending(*app, answered->next);  // the reply to an edit is dropped
      // The box and the turn stay in step: with no next action the turn leaves the gate (its
      // keys would otherwise answer an action that is no longer held).
      auto sending = send_pending(tx, answered->next ? std::optional<std::string>(answered->next->line) : std::nullopt);
      co_await std::move(sending);
      co_return std::nullopt;
    }
    case 400:
      co_return std::string("The message cannot be empty.");
    case 409: {
      auto again = follow_up_fetch(app, token_watch, tx);
      co_await std::move(again);
      co_return std::string(kGoneLine);
    }
    case 422:
      co_return std::string("This cannot be edited here.");
    default:
      ulo::log::warn(kCore, "editing the gate ({})", r->status_text());
      co_return std::string("The server could not take the edit. Try again.");
  }
}

}  // namespace ulo_lib::gate
