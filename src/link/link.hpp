#pragma once
// The server link: the conversation link's address, the plain link session (dial, reader, writer),
// the meeting link that dials again when its connection drops, and what a link error says (its
// analytics name, the server's refusal, whether to dial again). Namespace ulo_lib::link. No Asio
// or Beast in here.
//
//   auto [ev_tx, ev_rx] = rt::channel<LinkEvent>(kLinkEventRoom);
//   LinkHandle link = start_link(link_url(server, mode, kVersion, "linux"), token_request,
//                                ev_tx, /*end_on_finished=*/true);
//   link.send(LinkFrame::text(R"({"type":"end"})"));
//   while (auto ev = co_await ev_rx.recv()) ...   // the queue ends when the session ends;
//                                                 // LinkEvent::Failed is then the last item
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/frames.hpp"
#include "link/protocol.hpp"
#include "link/ws.hpp"
#include "runtime/async.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/sync.hpp"

namespace ulo_lib::link {

// A prepared token request (a call of fresh_token made by the caller), run before every dial.
using TokenRequest = std::function<ulo::rt::Task<std::string>()>;

inline constexpr std::size_t kLinkEventRoom = 64;   // conversation and meeting links
inline constexpr std::size_t kWatchEventRoom = 16;  // the watch socket

// "{server}/loop?{mode_query}&ver={version}&os={os}", plus "&held={held}" when a held mode's name
// is given. Nothing is escaped. The link knows a mode only by these two texts.
std::string link_url(std::string_view server, std::string_view mode_query, std::string_view version,
                     std::string_view os, std::optional<std::string_view> held = std::nullopt);

// A mode value that gives its two texts through `mode_query(m)` and `held_mode_name(m)` (found in
// the mode's own namespace, as `turn::Mode` does).
template <class M>
concept LinkMode = requires(const M& m) {
  { mode_query(m) } -> std::convertible_to<std::string>;
  { held_mode_name(m) } -> std::convertible_to<std::optional<std::string_view>>;
};

// The same from the mode itself: "&held={name}" in Feedback mode.
template <LinkMode M>
std::string link_url(std::string_view server, const M& mode, std::string_view version, std::string_view os) {
  const std::string query = mode_query(mode);
  return link_url(server, std::string_view(query), version, os, held_mode_name(mode));
}

// Starts a plain link session as a task of its own and returns its handle at once. The task goes
// in the caller's group (`rt::spawn_beside`), whose owner joins it. With end_on_finished the session ends after passing on the server's "finished". The
// caller's dial settings go with the session (every dial of it uses them).
LinkHandle start_link(std::string url, TokenRequest token, ulo::rt::Sender<LinkEvent> events, bool end_on_finished,
                      DialSettings settings = {});

// The session's body: token, dial, writer, read loop; `LinkEvent::Failed` as the last item when it
// ended with an error; the events queue ends with the session. `ended` (LinkHandle::close) ends it
// quietly at once; `finishing` (LinkHandle::close_after_sent) ends it quietly once the frames
// queued by then are written.
ulo::rt::Task<void> link_session(std::string url, TokenRequest token, ulo::rt::Receiver<LinkFrame> out,
                                 ulo::rt::Sender<LinkEvent> events, bool end_on_finished, DialSettings settings = {},
                                 ulo::rt::StopSignal ended = {}, ulo::rt::StopSignal finishing = {});

// Dials the server with Sec-WebSocket-Protocol "tolvex, {token}". Errors:
//   "building request" (cause: the address's fault);
//   "token is not a valid header value" (nothing dialled, the token not shown);
//   "connecting to {url}" around the client's error (a refused upgrade keeps HttpFailure).
// The answer must name "tolvex" or the token; anything else fails the dial.
ulo::rt::Task<ulo::Result<Connection>> dial_server(std::string url, std::string token, DialSettings settings = {});

// True when the value can go into an HTTP header: no byte below 0x20 except tab, no 0x7F.
bool is_valid_header_value(std::string_view v);

// Wraps a failed connection attempt's error with "connecting to {url}".
ulo::Error map_connect_error(const ulo::Error& e, std::string_view url);
inline ulo::Result<Connection> map_connect_error(ulo::Result<Connection> r, std::string_view url) {
  if (r) return r;
  return map_connect_error(r.error(), url);
}

// Writes the outgoing queue's frames in order until the queue ends, a write fails, or `stop` is
// notified (frames still queued are then not sent). Once `finishing` is raised it writes the frames
// queued at that moment and ends. The receiving end is dropped when it ends.
ulo::rt::Task<void> link_writer(Connection conn, ulo::rt::Receiver<LinkFrame> out, ulo::rt::Notify stop,
                                ulo::rt::StopSignal finishing = {});

// The failure's name in analytics: "unauthorized" (a 401 refusal) or "http_{status}" when the
// server refused the upgrade, else by the outermost failure's kind (its payload, or the text that
// the link's own errors begin with): "connect", "dropped", "protocol", "server_error", else "other".
std::string link_error_kind(const ulo::Error& e);

// The server's HTTP answer to a refused upgrade, when one is in the chain.
std::optional<HttpFailure> find_http_failure(const ulo::Error& e);

// ---------------------------------------------------------------------------------------------
// The meeting link

// The meeting link's own error texts (kind "other").
inline constexpr std::string_view kMeetingDropped = "the meeting's connection dropped";
inline constexpr std::string_view kMeetingEndedDrop =
    "the connection dropped as the meeting ended; the server files it all the same";
inline constexpr std::string_view kMeetingGaveUp =
    "could not reach the server for 15 minutes; the meeting is kept up to where the connection dropped";
inline constexpr std::chrono::seconds kMeetingOutageLimit{900};

// Starts the meeting link (one task, in the caller's group as `start_link`'s) with the first
// redial delay of 1 s and returns its handle. `token` is run before every dial.
LinkHandle start_meeting_link(std::string url, TokenRequest token, ulo::rt::Sender<LinkEvent> events,
                              DialSettings settings = {});

// The meeting link's body. Redials after a drop with "&meeting={id}" once the server announced
// the meeting, re-sends the audio header and the frame whose send failed, reports Reconnecting
// once per outage and Reconnected at the next "meeting"; back-off first_delay, x2, at most 5x.
// `ended` (LinkHandle::close) ends it quietly at once, without a redial; `finishing`
// (LinkHandle::close_after_sent) the same once the frames queued by then are written on the
// connection that is up or being dialled (no other is dialled for them).
ulo::rt::Task<void> keep_meeting_link(std::string url, TokenRequest token, ulo::rt::Receiver<LinkFrame> out,
                                      ulo::rt::Sender<LinkEvent> events, std::chrono::milliseconds first_delay,
                                      DialSettings settings = {}, ulo::rt::StopSignal ended = {},
                                      ulo::rt::StopSignal finishing = {});

// True when the meeting link must not dial again: a refusal below 500, the server's error
// message, an undecodable message.
bool link_error_is_final(const ulo::Error& e);

// The redial delay after `d`: min(2 d, 5 first).
std::chrono::milliseconds next_meeting_delay(std::chrono::milliseconds d, std::chrono::milliseconds first);

}  // namespace ulo_lib::link
