/*
 * Sorts one link event into the parts of a `LinkRoute` without sending, waiting or keeping state.
 * The event is taken by value and its strings and buffers are moved into the route, so each
 * handler runs once on data it may empty. Failures pass through `link_failure_words` first, which
 * picks the text for the user and detects a refused token. Speech leaves as raw bytes, and the
 * reader turns them into a page event with `speech_event`, since only the reader knows the
 * generation.
 */
#include "lib/core/link_route.hpp"

#include <fmt/format.h>

#include "lib/base/page_events.hpp"
#include "link/link.hpp"
#include "runtime/encoding.hpp"
#include "runtime/overloaded.hpp"

namespace ulo_lib {

using link::LinkEvent;

PageEvent speech_event(std::uint64_t gen, std::span<const std::uint8_t> bytes) {
  // A view of the caller's bytes, not a copy; they need to live only until the encoding below is
  // done. Three bytes become four characters.
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {event::audio, payload::audio_chunk(gen, ulo::enc::base64_encode(raw))};
}

LinkFailureWords link_failure_words(const ulo::Error& error) {
  auto http = link::find_http_failure(error);
  // No HTTP answer in the error, such as a dropped connection, says nothing about the token, so
  // the session is left alone.
  if (!http) return {error.chain(), false};
  if (http->status == 401) return {"signed out by the server: " + http->body, true};
  // Other refusals keep the session too. A chain "open link" with status 503 and body "busy" reads
  // "open link (503 busy)".
  return {fmt::format("{} ({} {})", error.chain(), http->status, http->body), false};
}

LinkRoute route_link_event(LinkEvent event) {
  LinkRoute r;
  // One handler per event, so that a new event does not build until it is routed here.
  std::visit(ulo::rt::overloaded{
                 [&](LinkEvent::Transcript& v) {
                   r.turn = turn::input::Transcript{std::move(v.final_text), std::move(v.interim)};
                 },
                 [&](LinkEvent::Reply& v) { r.turn = turn::input::Reply{std::move(v.text)}; },
                 [&](LinkEvent::Acting& v) { r.turn = turn::input::Acting{std::move(v.what)}; },
                 [&](LinkEvent::Insert& v) { r.turn = turn::input::Insert{std::move(v.text)}; },
                 [&](LinkEvent::Draft& v) { r.turn = turn::input::Draft{std::move(v.text)}; },
                 [&](LinkEvent::Needs& v) { r.turn = turn::input::Needs{std::move(v.text)}; },
                 [&](LinkEvent::Task& v) {
                   // An empty text is passed on as none, not as an empty string.
                   r.page = PageEvent{event::task,
                                      payload::task(v.busy, v.text.empty() ? std::nullopt : std::optional(v.text))};
                   r.task_waiting = v.waiting;
                 },
                 [&](LinkEvent::Lines& v) {
                   r.page = PageEvent{event::lines, payload::lines(nlohmann::json(v.lines))};
                 },
                 [&](LinkEvent::Audio& v) { r.speech = std::move(v.bytes); },
                 [&](LinkEvent::Endpoint&) { r.turn = turn::input::Endpoint{}; },
                 [&](LinkEvent::Finished&) {
                   r.turn = turn::input::Finished{};
                   r.last = true;
                 },
                 [&](LinkEvent::File& v) { r.file = std::move(v); },
                 // A meeting's own record is no turn's business and nothing the page shows.
                 [](LinkEvent::Meeting&) {},
                 [&](LinkEvent::Reconnecting&) {
                   // `last` stays false: the link is still read, and a `Reconnected` may follow.
                   r.stream_failed = "reconnecting";
                   r.turn = turn::input::Reconnecting{std::string(kReconnectingLine)};
                 },
                 [&](LinkEvent::Reconnected&) { r.turn = turn::input::Reconnected{}; },
                 [&](LinkEvent::Failed& v) {
                   // The words and the kind are both taken from the error before it is moved into
                   // `failure` below; moving it earlier would leave them an emptied error to read.
                   auto words = link_failure_words(v.error);
                   r.stream_failed = link::link_error_kind(v.error);
                   r.signed_out = words.signed_out;
                   r.turn = turn::input::Failed{std::move(words.text)};
                   r.failure = std::move(v.error);
                   r.last = true;
                 },
             },
             event.value);
  return r;
}

}  // namespace ulo_lib
