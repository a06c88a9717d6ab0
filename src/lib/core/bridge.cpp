#include "lib/core/bridge.hpp"

#include "lib/base/page_events.hpp"
#include "lib/session/session.hpp"
#include "link/link.hpp"
#include "runtime/encoding.hpp"
#include "runtime/overloaded.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
using link::LinkEvent;

std::string link_failure_text(AppHandle& app, const ulo::Error& error) {
  auto http = link::find_http_failure(error);
  if (!http) return error.chain();
  if (http->status == 401) {
    // The server no longer takes our token: refresh early.
    if (auto& session = app.state().session) session->refresh_wake.notify_one();
    return "signed out by the server: " + http->body;
  }
  return fmt::format("{} ({} {})", error.chain(), http->status, http->body);
}

namespace {
void stream_failed(AppHandle& app, std::string_view reason, const std::string& mode_name) {
  (void)app.capture("stream failed", nlohmann::json{{"reason", std::string(reason)}, {"mode", mode_name}});
}
}  // namespace

rt::Task<void> forward_link_events(App app, rt::Receiver<LinkEvent> events, std::string mode_name, MsgSender tx,
                                   std::uint64_t gen) {
  bool audio_seen = false;
  // Puts a message stamped with this session's generation, waiting for room; a closed queue
  // drops it and the bridge goes on.
  // (The operand of each co_await is a named local: g++ 12 mishandles temporaries there.)
  auto post = [&](turn::TurnEvent e) { return tx.send(turn::msg(std::move(e), gen)); };

  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) break;
    bool ended = false;
    std::optional<turn::TurnEvent> out;
    // One handler per event, so that a new event does not build until it is handled here.
    std::visit(rt::overloaded{
                   [&](LinkEvent::Transcript& v) {
                     out = turn::ev::Transcript{std::move(v.final_text), std::move(v.interim)};
                   },
                   [&](LinkEvent::Reply& v) { out = turn::ev::Reply{std::move(v.text)}; },
                   [&](LinkEvent::Acting& v) { out = turn::ev::Acting{std::move(v.what)}; },
                   [&](LinkEvent::Insert& v) { out = turn::ev::Insert{std::move(v.text)}; },
                   [&](LinkEvent::Draft& v) { out = turn::ev::Draft{std::move(v.text)}; },
                   [&](LinkEvent::Needs& v) { out = turn::ev::Needs{std::move(v.text)}; },
                   [&](LinkEvent::Task& v) {
                     app->emit(event::task,
                               payload::task(v.busy, v.text.empty() ? std::nullopt : std::optional(v.text)));
                   },
                   [&](LinkEvent::Lines& v) { app->emit(event::lines, payload::lines(nlohmann::json(v.lines))); },
                   [&](LinkEvent::Audio& v) {
                     std::string_view bytes(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
                     // The page gets the chunk before the turn hears of the audio.
                     app->emit(event::audio, payload::audio_chunk(gen, ulo::enc::base64_encode(bytes)));
                     if (!audio_seen) {
                       audio_seen = true;
                       out = turn::ev::AudioStarted{};
                     }
                   },
                   [&](LinkEvent::Endpoint&) { out = turn::ev::Endpoint{}; },
                   [&](LinkEvent::Finished&) {
                     out = turn::ev::Finished{};
                     ended = true;
                   },
                   [&](LinkEvent::Reconnecting&) {
                     stream_failed(*app, "reconnecting", mode_name);
                     out = turn::ev::Reconnecting{std::string(kReconnectingLine)};
                   },
                   [&](LinkEvent::Reconnected&) { out = turn::ev::Reconnected{}; },
                   [&](LinkEvent::Failed& v) {
                     stream_failed(*app, link::link_error_kind(v.error), mode_name);
                     out = turn::ev::Failed{link_failure_text(*app, v.error)};
                     ended = true;
                   },
                   // Files are saved by the watch socket, meetings are not a turn's business: dropped.
                   [](LinkEvent::File&) {},
                   [](LinkEvent::Meeting&) {},
               },
               ev->value);
    if (out) {
      auto op = post(std::move(*out));
      (void)co_await op;
    }
    if (ended) co_return;  // nothing after Finished or Failed is read
  }
  stream_failed(*app, "dropped", mode_name);
  auto op = post(turn::ev::Failed{std::string(kConnectionLost)});
  (void)co_await op;
}

}  // namespace ulo_lib
