#pragma once
// What one link event gives the turn and the page: a pure translation that every reader of link
// events shares (the bridge of a turn's link, the watch socket), so that a server message reaches
// the page under the same names and payloads, and the turn as the same message, whichever link
// carried it. The reader carries the route out: it stamps the turn's message with its generation,
// the speech chunk too (`speech_event`), and sends the page's events through `emit_page`.
//
//   LinkRoute r = route_link_event(std::move(ev));
//   if (r.page) emit_page(app, *r.page);
//   if (r.turn) co_await tx.send(turn::msg(std::move(*r.turn), gen));
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/page_events.hpp"
#include "lib/turn/turn.hpp"
#include "link/protocol.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

inline constexpr std::string_view kConnectionLost = "connection to the server was lost";
inline constexpr std::string_view kReconnectingLine =
    "Connection lost, reconnecting. The meeting goes on; its audio waits here.";

// "ulo:audio" for one speech chunk under the generation it belongs to (a turn's link, or a reply
// told unasked once the main loop took it): the bytes in base64.
PageEvent speech_event(std::uint64_t gen, std::span<const std::uint8_t> bytes);

// The user's words for a failed link, and whether the server refused our token (a 401: the
// session keeper should refresh early). "signed out by the server: {body}" for a 401, "{chain}
// ({status} {body})" for another refusal, else the error's chain.
struct LinkFailureWords {
  std::string text;
  bool signed_out = false;
  bool operator==(const LinkFailureWords&) const = default;
};
LinkFailureWords link_failure_words(const ulo::Error& error);

// Where one link event goes. Empty members: nothing of that kind.
struct LinkRoute {
  // Sent to the page at once: a task state ("ulo:task"), worker lines ("ulo:lines").
  std::optional<PageEvent> page;
  // A speech chunk, for the page under the reader's generation (`speech_event`); the first chunk
  // of a reply also tells the turn that its audio started.
  std::optional<std::vector<std::uint8_t>> speech;
  // The turn's message (transcript, reply, acting, insert, draft, needs, endpoint, finished,
  // reconnecting, reconnected, failed).
  std::optional<turn::TurnEvent> turn;
  // The reason of the analytics event "stream failed" this event is worth ("reconnecting", or a
  // failure's short kind).
  std::optional<std::string> stream_failed;
  // The failure's error (the watch socket logs it).
  std::optional<ulo::Error> failure;
  // The server refused our token: the session keeper refreshes early.
  bool signed_out = false;
  // Finished or Failed: a turn's link is read no further.
  bool last = false;
  // A task state's waiting flag (the gate's fetch follows it on the watch socket).
  std::optional<bool> task_waiting;
  // A task file for the Downloads folder (saved by the watch socket, dropped by a turn's bridge).
  std::optional<link::LinkEvent::File> file;
};

LinkRoute route_link_event(link::LinkEvent event);

}  // namespace ulo_lib
