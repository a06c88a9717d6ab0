#pragma once
// The meeting link's redial rules as one pure step over its own state, in the shape of
// `turn_step`: what each frame, announcement and lost connection does to the state, and what the
// link then carries out. `keep_meeting_link` does the dialling, writing and waiting.
//
//   auto [next, effects] = meeting_step(std::move(state), meeting_ev::Lost{error, closed, rt::now()});
//   for (auto& e : effects) ...   // Warn, Report, Wait, Fail or End, in order
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/protocol.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib::link {

// What the meeting link knows across its connections.
struct MeetingState {
  std::optional<std::string> meeting_id;                   // announced by the server; redials name it
  std::optional<std::string> audio_header;                 // the last audio header sent, sent again first
  std::optional<ulo::rt::Clock::time_point> outage_start;  // set while the link is away
  bool end_sent = false;                                   // the meeting's end was sent
  bool out_ended = false;                                  // the owner's queue of frames ended
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds delay{1000};  // the wait before the next redial
};

// The state of a link that has dialled nothing yet.
MeetingState meeting_start(std::chrono::milliseconds first_delay);

namespace meeting_ev {
// A text frame of the owner's went out (or was handed over for the next connection).
struct Queued {
  std::string_view text;
};
// The owner's queue of frames ended.
struct OutEnded {};
// The server's "meeting" message.
struct Announced {
  std::string id;
};
// The connection ended: with this error, or dropped when there is none. `events_closed`: nobody
// takes the link's events any more.
struct Lost {
  std::optional<ulo::Error> error;
  bool events_closed = false;
  ulo::rt::Clock::time_point now;
};
// The wait before a redial ran out.
struct Waited {};
}  // namespace meeting_ev
using MeetingEvent =
    std::variant<meeting_ev::Queued, meeting_ev::OutEnded, meeting_ev::Announced, meeting_ev::Lost, meeting_ev::Waited>;

namespace meeting_fx {
// A warning line in the link's log.
struct Warn {
  std::string text;
};
// An event to the owner; when nobody takes it the link ends quietly.
struct Report {
  LinkEvent event;
};
// Wait this long, then step Waited and dial again.
struct Wait {
  std::chrono::milliseconds delay;
};
// The link ends with this error as its last event.
struct Fail {
  ulo::Error error;
};
// The link ends quietly.
struct End {};
}  // namespace meeting_fx
using MeetingEffect =
    std::variant<meeting_fx::Warn, meeting_fx::Report, meeting_fx::Wait, meeting_fx::Fail, meeting_fx::End>;

struct MeetingStep {
  MeetingState state;
  std::vector<MeetingEffect> effects;
};

// After a loss: a final error (see link_error_is_final) fails the link; with nobody taking its
// events or no more frames to send it ends quietly; before the meeting was announced it fails
// with the loss, after its end was sent with kMeetingEndedDrop; the first loss of an outage
// warns, reports Reconnecting and waits first_delay; a later one waits the grown delay, until
// the outage has lasted over kMeetingOutageLimit (kMeetingGaveUp). Each wait that ran out grows
// the delay (next_meeting_delay). The next "meeting" after an outage reports Reconnected.
MeetingStep meeting_step(MeetingState state, MeetingEvent event);

// The address a redial goes to: "{url}&meeting={id}" once the meeting was announced.
std::string meeting_address(std::string_view url, const MeetingState& state);

}  // namespace ulo_lib::link
