// The meeting link's redial rules.
#include "link/meeting_step.hpp"

#include <fmt/format.h>

#include "link/link.hpp"
#include "runtime/overloaded.hpp"

namespace ulo_lib::link {

namespace {
// Frames are recognised by their raw text, without parsing: the audio header by how it starts, the
// end by the whole string. A frame with an added space or another key ahead of "type" would not be
// noticed here.
constexpr std::string_view kAudioPrefix = R"({"type":"audio")";
constexpr std::string_view kEndText = R"({"type":"end"})";

void lost(MeetingStep& out, const meeting_ev::Lost& ev) {
  MeetingState& s = out.state;
  auto& fx = out.effects;
  // The order of the checks decides the outcome: a final error is reported even when the owner's
  // queue has ended, while another error gives way to the quiet end below.
  if (ev.error && link_error_is_final(*ev.error)) {
    fx.emplace_back(meeting_fx::Fail{*ev.error});
    return;
  }
  if (ev.events_closed || s.out_ended) {
    fx.emplace_back(meeting_fx::End{});
    return;
  }
  // Without an id, meeting_address gives the bare url, so a redial could not name the meeting it
  // continues.
  if (!s.meeting_id) {
    fx.emplace_back(meeting_fx::Fail{ev.error ? *ev.error : ulo::Error(std::string{kMeetingDropped})});
    return;
  }
  if (s.end_sent) {
    fx.emplace_back(meeting_fx::Fail{ulo::Error(std::string{kMeetingEndedDrop})});
    return;
  }
  // Only an announcement clears the start, so a redial that connects but drops before the server's
  // "meeting" stays in the same outage: no second Reconnecting, and the limit keeps running.
  if (!s.outage_start) {
    s.outage_start = ev.now;
    s.delay = s.first_delay;
    const auto cause = ev.error ? ev.error->chain() : std::string{kMeetingDropped};
    fx.emplace_back(meeting_fx::Warn{fmt::format("the meeting's connection went, dialling again: {}", cause)});
    fx.emplace_back(meeting_fx::Report{LinkEvent{LinkEvent::Reconnecting{}}});
  } else if (ev.now - *s.outage_start > kMeetingOutageLimit) {
    fx.emplace_back(meeting_fx::Fail{ulo::Error(std::string{kMeetingGaveUp})});
    return;
  }
  fx.emplace_back(meeting_fx::Wait{s.delay});
}
}  // namespace

MeetingState meeting_start(std::chrono::milliseconds first_delay) {
  MeetingState s;
  s.first_delay = first_delay;
  s.delay = first_delay;
  return s;
}

MeetingStep meeting_step(MeetingState state, MeetingEvent event) {
  MeetingStep out{std::move(state), {}};
  MeetingState& s = out.state;
  std::visit(ulo::rt::overloaded{
                 [&](const meeting_ev::Queued& q) {
                   // The frame's text is only a view, so the header is copied to outlive it; a
                   // later header replaces it.
                   if (q.text.starts_with(kAudioPrefix)) s.audio_header = std::string(q.text);
                   if (q.text == kEndText) s.end_sent = true;
                 },
                 [&](const meeting_ev::OutEnded&) { s.out_ended = true; },
                 [&](const meeting_ev::Announced& a) {
                   s.meeting_id = a.id;
                   if (s.outage_start) {
                     s.outage_start.reset();
                     out.effects.emplace_back(meeting_fx::Report{LinkEvent{LinkEvent::Reconnected{}}});
                   }
                 },
                 [&](const meeting_ev::Lost& l) { lost(out, l); },
                 [&](const meeting_ev::Waited&) { s.delay = next_meeting_delay(s.delay, s.first_delay); },
             },
             event);
  return out;
}

// The id is appended unescaped after "&", so url must already carry a query.
std::string meeting_address(std::string_view url, const MeetingState& state) {
  return state.meeting_id ? fmt::format("{}&meeting={}", url, *state.meeting_id) : std::string(url);
}

}  // namespace ulo_lib::link
