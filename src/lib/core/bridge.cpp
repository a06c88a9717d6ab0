#include "lib/core/bridge.hpp"

#include "lib/core/emit.hpp"
#include "lib/session/session.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
using link::LinkEvent;

namespace {
// The server no longer takes our token: refresh early.
void wake_session_keeper(AppHandle& app) {
  if (auto& session = app.state().session) session->refresh_wake.notify_one();
}

void stream_failed(AppHandle& app, std::string_view reason, const std::string& mode_name) {
  (void)app.capture("stream failed", nlohmann::json{{"reason", std::string(reason)}, {"mode", mode_name}});
}
}  // namespace

std::string link_failure_text(AppHandle& app, const ulo::Error& error) {
  auto words = link_failure_words(error);
  if (words.signed_out) wake_session_keeper(app);
  return std::move(words.text);
}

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
    // Task files are the watch socket's to save: a turn's link drops them, and meetings' records.
    LinkRoute route = route_link_event(std::move(*ev));
    if (route.stream_failed) stream_failed(*app, *route.stream_failed, mode_name);
    if (route.signed_out) wake_session_keeper(*app);
    if (route.page) emit_page(*app, std::move(*route.page));
    if (route.speech) {
      // The page gets the chunk before the turn hears of the audio.
      emit_page(*app, speech_event(gen, *route.speech));
      if (!audio_seen) {
        audio_seen = true;
        route.turn = turn::input::AudioStarted{};
      }
    }
    if (route.turn) {
      auto op = post(std::move(*route.turn));
      (void)co_await op;
    }
    if (route.last) co_return;  // nothing after Finished or Failed is read
  }
  stream_failed(*app, "dropped", mode_name);
  auto op = post(turn::input::Failed{std::string(kConnectionLost)});
  (void)co_await op;
}

}  // namespace ulo_lib
