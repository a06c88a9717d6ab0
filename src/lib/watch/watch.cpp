// The watch socket: one long-lived link to "{server}/watch" while signed in.
#include "lib/watch/watch.hpp"

#include "lib/core/emit.hpp"
#include "lib/core/link_route.hpp"
#include "lib/watch/told.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace log = ulo::log;
using link::LinkEvent;

// g++ 12 destroys a braced aggregate temporary twice when it is made inside a co_await
// expression: messages are built as named locals first, then moved into the send.

rt::Task<void> WatchPorts::fetch_pending(bool) { co_return; }

ulo::Result<std::filesystem::path> WatchPorts::downloads_dir() { return ulo::Error("no Downloads folder"); }

void WatchPorts::save_task_file(ulo::Result<std::filesystem::path>, std::string, std::vector<std::uint8_t>) {
  log::warn(log::kCore, "a task file from the server was not saved: nothing saves task files");
}

namespace {
// How long the socket's end waits for a task file still being written.
constexpr std::chrono::milliseconds kSavesEnd{500};
}  // namespace

std::chrono::milliseconds next_watch_delay(std::chrono::milliseconds d, std::chrono::milliseconds max) {
  return std::min(d * 2, max);
}

namespace {

// Offers a told reply to the main loop and waits for its answer in `told_cell`: the loop raises
// the count once it has stepped the offer, after publishing the generation when the turn took
// it. The runtime's end leaves it not taken: the main loop, ending too, takes nothing more.
rt::Task<std::optional<std::uint64_t>> offer_told(const MsgSender& tx, const ToldCell& cell, std::string text,
                                                  const rt::StopSignal& stop) {
  auto count = cell.count.load(std::memory_order_acquire);
  auto gen = cell.gen.load(std::memory_order_acquire);
  turn::Msg offer = turn::msg(turn::input::Told{std::move(text)});
  bool sent = co_await tx.send(std::move(offer));
  if (sent) {
    auto answer = rt::until_stopped(cell.count.moved_from(count), stop);
    if (!co_await answer) co_return std::nullopt;
    auto now_gen = cell.gen.load(std::memory_order_acquire);
    if (now_gen != gen) co_return now_gen;
  }
  log::info(log::kCore, "something told while the ulo was busy: not spoken");
  co_return std::nullopt;
}

// Steps a told event and carries out what it gives: messages to the main loop, the audio to the
// page (`audio`: the message's bytes), an offer whose answer is stepped in turn.
rt::Task<void> tell(ToldState& told, ToldEvent event, const App& app, const MsgSender& tx, const ToldCell& cell,
                    const std::vector<std::uint8_t>* audio, const rt::StopSignal& stop) {
  std::optional<ToldEvent> next = std::move(event);
  while (next) {
    auto step = told_step(std::move(told), std::move(*next));
    told = std::move(step.state);
    next.reset();
    for (auto& fx : step.effects) {
      if (auto* offer = std::get_if<told_fx::Offer>(&fx)) {
        auto taken = co_await offer_told(tx, cell, std::move(offer->text), stop);
        if (taken) next = told_ev::Taken{*taken};
        else next = told_ev::NotTaken{};
      } else if (auto* reply = std::get_if<told_fx::Reply>(&fx)) {
        turn::Msg m = turn::msg(turn::input::Reply{std::move(reply->text)}, reply->gen);
        (void)co_await tx.send(std::move(m));
      } else if (auto* a = std::get_if<told_fx::Audio>(&fx)) {
        emit_page(*app, speech_event(a->gen, *audio));
      } else if (auto* started = std::get_if<told_fx::AudioStarted>(&fx)) {
        turn::Msg m = turn::msg(turn::input::AudioStarted{}, started->gen);
        (void)co_await tx.send(std::move(m));
      } else if (auto* finished = std::get_if<told_fx::Finished>(&fx)) {
        turn::Msg m = turn::msg(turn::input::Finished{}, finished->gen);
        (void)co_await tx.send(std::move(m));
      }
    }
  }
}

}  // namespace

namespace {
rt::Task<void> watch_socket_in(rt::TaskGroup& saves, App app, std::string server, TokenWatch token_watch,
                               MsgSender main_tx, Flag task_waiting, ToldCellPtr told_cell, WatchPortsPtr ports);
}  // namespace

rt::Task<void> watch_socket(App app, std::string server, TokenWatch token_watch, MsgSender main_tx, Flag task_waiting,
                            ToldCellPtr told_cell, WatchPortsPtr ports) {
  // The task files' saves, which the socket's end waits for.
  rt::TaskGroup saves;
  auto socket = watch_socket_in(saves, std::move(app), std::move(server), std::move(token_watch), std::move(main_tx),
                                std::move(task_waiting), std::move(told_cell), std::move(ports));
  co_await std::move(socket);
  saves.stop();
  auto saved = saves.joined(kSavesEnd);
  (void)co_await std::move(saved);
}

namespace {
rt::Task<void> watch_socket_in(rt::TaskGroup& saves, App app, std::string server, TokenWatch token_watch,
                               MsgSender main_tx, Flag task_waiting, ToldCellPtr told_cell, WatchPortsPtr ports) {
  if (!ports) ports = std::make_shared<WatchPorts>();
  // The runtime's end ends the socket at whichever wait it is in; the link goes with its events
  // queue, which closes the connection.
  const auto stop = rt::stop_signal();
  auto delay = ports->first_delay();
  bool failure_reported = false;
  for (;;) {
    while (!token_watch.get()) {
      auto nap = rt::until_stopped(rt::sleep_for(ports->signin_poll()), stop);
      if (!co_await nap) co_return;
    }

    auto [ev_tx, ev_rx] = rt::channel<LinkEvent>(link::kWatchEventRoom);
    auto handle = link::start_link(fmt::format("{}/watch", server), ports->token_request(), std::move(ev_tx), false,
                                   ports->dial_settings());
    ToldState told;
    std::optional<ulo::Error> failed;
    // The link belongs to the account that was signed in when it was dialled: at sign-out it
    // ends, and nothing more of it is passed on (an event read after the sign-out included).
    auto account = token_watch.subscribe();
    bool signed_out = false;
    bool stopping = false;

    for (;;) {
      auto recv = ev_rx.recv();
      auto changed = account.changed();
      auto ending = stop.stopped();
      auto either = rt::select(std::move(recv), std::move(changed), std::move(ending));
      auto next = co_await either;
      if (next.index() == 2) {
        stopping = true;
        break;
      }
      if (!token_watch.get()) {
        signed_out = true;
        break;
      }
      if (next.index() == 1) continue;
      auto& ev = std::get<0>(next);
      if (!ev) break;
      LinkRoute route = route_link_event(std::move(*ev));
      if (route.failure) {
        failed = std::move(route.failure);
        break;
      }
      delay = ports->first_delay();
      failure_reported = false;

      // What the server tells unasked goes through the told rules; the page's events go out as a
      // turn's link sends them.
      if (route.page) emit_page(*app, std::move(*route.page));
      if (route.task_waiting) {
        bool was_waiting = task_waiting->exchange(*route.task_waiting);
        if (*route.task_waiting || was_waiting) {
          auto fetching = ports->fetch_pending(!*route.task_waiting);
          co_await std::move(fetching);
        }
      }
      std::optional<ToldEvent> told_event;
      if (route.speech) told_event = told_ev::Audio{};
      else if (auto* reply = route.turn ? std::get_if<turn::input::Reply>(&*route.turn) : nullptr)
        told_event = told_ev::Reply{std::move(reply->text)};
      else if (route.turn && std::holds_alternative<turn::input::Finished>(*route.turn))
        told_event = told_ev::Finished{};
      // The rest of the turn's messages (transcript, acting, insert, draft, needs, endpoint) are
      // no business of a reply told unasked.
      if (told_event) {
        auto telling =
            tell(told, std::move(*told_event), app, main_tx, *told_cell, route.speech ? &*route.speech : nullptr, stop);
        co_await std::move(telling);
      }
      if (route.file) {
        ulo::Result<std::filesystem::path> dir = ports->downloads_dir();
        (void)saves.spawn_blocking([ports, dir = std::move(dir), name = std::move(route.file->name),
                                    bytes = std::move(route.file->bytes)]() mutable {
          ports->save_task_file(std::move(dir), std::move(name), std::move(bytes));
        });
      }
    }

    if (stopping) {
      // Nothing is told to the main loop, which is ending as well.
      log::info(log::kCore, "watch socket closed: the program is ending");
      co_return;
    }
    if (failed) log::warn(log::kCore, "watch socket: {:?}", *failed);
    ToldEvent closed = told_ev::Closed{};
    auto telling = tell(told, std::move(closed), app, main_tx, *told_cell, nullptr, stop);
    co_await std::move(telling);
    if (signed_out) {
      // Dropping the events queue ends the link session, which closes the connection.
      ev_rx = rt::Receiver<LinkEvent>();
      handle = link::LinkHandle();
      log::info(log::kCore, "watch socket closed at sign-out");
      continue;
    }
    if (failed && !failure_reported) {
      failure_reported = true;
      (void)app->capture("stream failed", {{"reason", link::link_error_kind(*failed)}, {"mode", "watch"}});
    }
    log::info(log::kCore, "watch socket closed; dialling again in {}s",
              std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    auto redial = rt::until_stopped(rt::sleep_for(delay), stop);
    if (!co_await redial) co_return;
    delay = next_watch_delay(delay, ports->max_delay());
    // The link's handle and its events queue go here, before the next dial.
  }
}

}  // namespace

}  // namespace ulo_lib
