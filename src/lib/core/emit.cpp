/*
 * Pairs each event name with its payload and hands both to the app, and runs the delay behind a
 * caption line's end. The plain emitters finish within the call. The timer starts a task that
 * sleeps and then queues a `Timeout`; nothing here clears the line itself.
 */
#include "lib/core/emit.hpp"

#include "lib/base/page_events.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace ulo_lib {

void emit_state(AppHandle& app, turn::Presence presence) { app.emit(event::state, payload::state(presence)); }

void emit_line_without_timer(AppHandle& app, std::string_view text) { app.emit(event::line, payload::text(text)); }

void emit_line(AppHandle& app, std::string text) {
  emit_line_without_timer(app, text);
  const MsgSender& tx = app.state().msg_tx;
  // With no valid sender the line gets no timer. An earlier timer is not cancelled: lines at 0 s
  // and 5 s queue their messages at about 8 s and 13 s.
  if (tx.valid()) clear_line_later(*app.state().tasks, tx, std::nullopt);
}

void emit_mode(AppHandle& app, const turn::Mode& mode) { app.emit(event::mode, payload::mode(mode)); }

void emit_panel(AppHandle& app, const turn::TurnSignal& signal) { app.emit(event::panel, payload::signal(signal)); }

void emit_page(AppHandle& app, PageEvent page) { app.emit(page.name, std::move(page.payload)); }

namespace {
// Takes the sender by value, so that the coroutine's frame owns it however long the caller or the
// spawning lambda lives.
ulo::rt::Task<void> clear_line_after_delay(MsgSender tx, std::optional<std::uint64_t> gen) {
  // The owner's end ends the wait: nothing is left to clear then.
  auto sleep = ulo::rt::until_stopped(ulo::rt::sleep_for(kLineClearDelay), ulo::rt::stop_signal());
  if (!co_await sleep) co_return;
  // A closed queue (shutdown) drops the message. (Named operands: g++ 12 mishandles
  // temporaries inside a co_await expression.)
  auto op = tx.send(turn::msg(turn::input::Timeout{}, gen));
  (void)co_await op;
}
}  // namespace

void clear_line_later(MsgSender tx, std::optional<std::uint64_t> gen) {
  (void)ulo::rt::spawn_beside(
      [tx = std::move(tx), gen]() mutable { return clear_line_after_delay(std::move(tx), gen); });
}

void clear_line_later(ulo::rt::TaskGroup& owner, MsgSender tx, std::optional<std::uint64_t> gen) {
  (void)owner.spawn([tx = std::move(tx), gen]() mutable { return clear_line_after_delay(std::move(tx), gen); });
}

}  // namespace ulo_lib
