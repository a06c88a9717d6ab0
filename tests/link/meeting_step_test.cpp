/*
 * Checks the redial rules of a meeting link as pure state steps: a state and an event go into
 * meeting_step, and a new state and a list of effects come out. No socket, sleep or clock reading
 * is involved, since a Lost event carries its own time, so a fifteen-minute outage is tested at
 * once. Small builders make the starting states and errors, and the effects are turned into
 * strings so that their text, count and order can be compared together. The table takes single
 * steps from prepared states; the later tests feed one step's state into the next, where the order
 * of the events matters.
 */
#include <gtest/gtest.h>

#include "link/link.hpp"
#include "link/meeting_step.hpp"
#include "runtime/overloaded.hpp"

using namespace ulo_lib::link;
using namespace std::chrono_literals;
using ulo::Error;
namespace rt = ulo::rt;

namespace {

// An hour past the clock's epoch, so that an outage_start holding a default time_point by mistake
// does not compare equal to t0.
const rt::Clock::time_point t0 = rt::Clock::time_point{} + 1h;

// The visitor has no catch-all, so a new kind of effect does not compile until it is given a text
// here. A report shows only the event's name, while a failure shows the error's whole chain.
std::string show(const MeetingEffect& fx) {
  return std::visit(rt::overloaded{
                        [](const meeting_fx::Warn& w) { return "warn: " + w.text; },
                        [](const meeting_fx::Report& r) { return "report " + std::string(r.event.name()); },
                        [](const meeting_fx::Wait& w) { return "wait " + std::to_string(w.delay.count()); },
                        [](const meeting_fx::Fail& f) { return "fail: " + f.error.chain(); },
                        [](const meeting_fx::End&) { return std::string("end"); },
                    },
                    fx);
}

// Keeps the order of the effects, so a row fails if, say, the wait came before the report.
std::vector<std::string> shown(const std::vector<MeetingEffect>& fx) {
  std::vector<std::string> out;
  for (const auto& e : fx) out.push_back(show(e));
  return out;
}

// Sets the id directly instead of stepping through an Announced event, so rows that start here do
// not depend on how that event is handled.
MeetingState announced(std::string id = "m1") {
  auto s = meeting_start(1000ms);
  s.meeting_id = std::move(id);
  return s;
}

// An outage already under way: `t` is when it began, and `delay` is what the next loss will wait,
// not what the last one waited.
MeetingState away_since(rt::Clock::time_point t, std::chrono::milliseconds delay) {
  auto s = announced();
  s.outage_start = t;
  s.delay = delay;
  return s;
}

// The status is not part of the text, so 401 and 503 both read "connecting to x". Only the status
// decides between them: 401 fails the meeting, 503 leads to a redial.
Error refused(std::uint16_t status) { return Error("connecting to x", HttpFailure{status, ""}); }
// Not final by itself: it fails a meeting not yet announced, but an announced one dials again.
Error dial_failed() { return Error("connecting to x: refused", LinkFailure{LinkFailure::Connect}); }
// Final even during an outage, and even when the events are no longer taken, which would otherwise
// give a quiet end.
Error server_said() { return Error("server: no such meeting", LinkFailure{LinkFailure::Server}); }
Error undecodable() { return Error("decoding server message: bad", LinkFailure{LinkFailure::Protocol}); }

}  // namespace

TEST(MeetingStep, EveryRuleOfTheRedial) {
  struct Row {
    std::string name;
    MeetingState from;
    MeetingEvent event;
    std::vector<std::string> effects;
    // What of the state the row checks.
    std::optional<std::string> meeting_id;
    // Empty outside an outage. Later losses leave it at the first one's time, and the limit counts
    // from there: a loss at t0 + 900s still waits, one a millisecond later gives up.
    std::optional<rt::Clock::time_point> outage_start;
    // Compared on rows that should leave it alone too, so a loss that grew the delay itself,
    // instead of leaving that to Waited, would show.
    std::chrono::milliseconds delay;
  };
  // What follows is the error's text, or "the meeting's connection dropped" when the loss carries
  // no error.
  const std::string went = "warn: the meeting's connection went, dialling again: ";
  const std::vector<Row> rows = {
      // Frames and announcements.
      {"an audio header is kept",
       meeting_start(1000ms),
       meeting_ev::Queued{R"({"type":"audio","rate":16000})"},
       {},
       std::nullopt,
       std::nullopt,
       1000ms},
      {"the meeting's id is kept", meeting_start(1000ms), meeting_ev::Announced{"m1"}, {}, "m1", std::nullopt, 1000ms},
      {"the first announcement after an outage is Reconnected",
       away_since(t0, 4000ms),
       meeting_ev::Announced{"m2"},
       {"report reconnected"},
       "m2",
       std::nullopt,
       4000ms},
      // A loss before the meeting is announced fails it with the loss.
      {"a drop before the meeting",
       meeting_start(1000ms),
       meeting_ev::Lost{std::nullopt, false, t0},
       {"fail: the meeting's connection dropped"},
       std::nullopt,
       std::nullopt,
       1000ms},
      {"a failed dial before the meeting",
       meeting_start(1000ms),
       meeting_ev::Lost{dial_failed(), false, t0},
       {"fail: connecting to x: refused"},
       std::nullopt,
       std::nullopt,
       1000ms},
      // Final errors end it whatever else holds.
      {"a refusal below 500",
       announced(),
       meeting_ev::Lost{refused(401), false, t0},
       {"fail: connecting to x"},
       "m1",
       std::nullopt,
       1000ms},
      {"the server's error",
       away_since(t0, 2000ms),
       meeting_ev::Lost{server_said(), true, t0 + 1s},
       {"fail: server: no such meeting"},
       "m1",
       t0,
       2000ms},
      {"an undecodable message",
       announced(),
       meeting_ev::Lost{undecodable(), false, t0},
       {"fail: decoding server message: bad"},
       "m1",
       std::nullopt,
       1000ms},
      // Nobody to tell, nothing to send: a quiet end.
      {"the events are not taken",
       announced(),
       meeting_ev::Lost{std::nullopt, true, t0},
       {"end"},
       "m1",
       std::nullopt,
       1000ms},
      {"the frames ended",
       [] {
         // The same failed dial would start an outage if frames could still come.
         auto s = announced();
         s.out_ended = true;
         return s;
       }(),
       meeting_ev::Lost{dial_failed(), false, t0},
       {"end"},
       "m1",
       std::nullopt,
       1000ms},
      {"a drop after the end was sent",
       [] {
         // Here the loss is reported as a failure rather than redialled, although the meeting is
         // announced.
         auto s = announced();
         s.end_sent = true;
         return s;
       }(),
       meeting_ev::Lost{std::nullopt, false, t0},
       {"fail: the connection dropped as the meeting ended; the server files it all the same"},
       "m1",
       std::nullopt,
       1000ms},
      // The outage.
      {"the first drop warns, reports and waits the first delay",
       announced(),
       meeting_ev::Lost{std::nullopt, false, t0},
       {went + "the meeting's connection dropped", "report reconnecting", "wait 1000"},
       "m1",
       t0,
       1000ms},
      {"a 503 is not final",
       announced(),
       meeting_ev::Lost{refused(503), false, t0},
       {went + "connecting to x", "report reconnecting", "wait 1000"},
       "m1",
       t0,
       1000ms},
      {"a new outage starts from the first delay",
       [] {
         // A delay left over from an earlier outage: the first loss of a new one puts 5000 back to
         // 1000 before it waits.
         auto s = announced();
         s.delay = 5000ms;
         return s;
       }(),
       meeting_ev::Lost{dial_failed(), false, t0},
       {went + "connecting to x: refused", "report reconnecting", "wait 1000"},
       "m1",
       t0,
       1000ms},
      {"a later loss waits the grown delay",
       away_since(t0, 4000ms),
       meeting_ev::Lost{dial_failed(), false, t0 + 7s},
       {"wait 4000"},
       "m1",
       t0,
       4000ms},
      {"at the limit it still waits",
       away_since(t0, 5000ms),
       meeting_ev::Lost{dial_failed(), false, t0 + 900s},
       {"wait 5000"},
       "m1",
       t0,
       5000ms},
      {"past the limit it gives up",
       away_since(t0, 5000ms),
       meeting_ev::Lost{dial_failed(), false, t0 + 900s + 1ms},
       {"fail: could not reach the server for 15 minutes; the meeting is kept up to where the connection dropped"},
       "m1",
       t0,
       5000ms},
      // The wait grows the delay: x2, at most 5x the first.
      {"waited once", away_since(t0, 1000ms), meeting_ev::Waited{}, {}, "m1", t0, 2000ms},
      {"waited at 4 s", away_since(t0, 4000ms), meeting_ev::Waited{}, {}, "m1", t0, 5000ms},
      {"waited at the cap", away_since(t0, 5000ms), meeting_ev::Waited{}, {}, "m1", t0, 5000ms},
  };
  for (const auto& row : rows) {
    // The row is const, so the step works on copies and the row stays whole for the checks below.
    auto step = meeting_step(row.from, row.event);
    EXPECT_EQ(shown(step.effects), row.effects) << row.name;
    EXPECT_EQ(step.state.meeting_id, row.meeting_id) << row.name;
    EXPECT_EQ(step.state.outage_start, row.outage_start) << row.name;
    EXPECT_EQ(step.state.delay, row.delay) << row.name;
  }
}

TEST(MeetingStep, FramesMarkTheHeaderAndTheEnd) {
  auto s = meeting_start(1000ms);
  s = meeting_step(std::move(s), meeting_ev::Queued{R"({"type":"audio","rate":16000})"}).state;
  // A text of another type must leave the stored header as it was.
  s = meeting_step(std::move(s), meeting_ev::Queued{R"({"type":"note"})"}).state;
  EXPECT_EQ(s.audio_header, R"({"type":"audio","rate":16000})");
  EXPECT_FALSE(s.end_sent);
  // The latest header replaces the earlier one.
  s = meeting_step(std::move(s), meeting_ev::Queued{R"({"type":"audio","rate":8000})"}).state;
  EXPECT_EQ(s.audio_header, R"({"type":"audio","rate":8000})");
  // Only the end message itself marks the end.
  s = meeting_step(std::move(s), meeting_ev::Queued{R"({"type":"end","x":1})"}).state;
  EXPECT_FALSE(s.end_sent);
  s = meeting_step(std::move(s), meeting_ev::Queued{R"({"type":"end"})"}).state;
  EXPECT_TRUE(s.end_sent);
  // Sending the end message and running out of frames are separate marks; the first must not set
  // the second.
  EXPECT_FALSE(s.out_ended);
  s = meeting_step(std::move(s), meeting_ev::OutEnded{}).state;
  EXPECT_TRUE(s.out_ended);
}

// Before an announcement the address is the url unchanged. Afterwards the id is appended with "&",
// as this url already has a query.
TEST(MeetingStep, RedialsNameTheAnnouncedMeeting) {
  const std::string url = "wss://h/loop?mode=meeting&ver=1&os=linux";
  auto s = meeting_start(1000ms);
  EXPECT_EQ(meeting_address(url, s), url);
  s = meeting_step(std::move(s), meeting_ev::Announced{"abc"}).state;
  EXPECT_EQ(meeting_address(url, s), url + "&meeting=abc");
}

TEST(MeetingStep, AnOutageWalk) {
  // Dropped, two failed dials, then back: the delays run 1 s, 2 s, 4 s and Reconnected comes once.
  auto s = announced();
  std::vector<std::string> all;
  // Moves the state out and puts the new one back, so the calls below form one history and cannot
  // be reordered.
  auto run = [&](MeetingEvent ev) {
    auto step = meeting_step(std::move(s), std::move(ev));
    s = std::move(step.state);
    for (auto& e : shown(step.effects)) all.push_back(e);
  };
  run(meeting_ev::Lost{std::nullopt, false, t0});
  run(meeting_ev::Waited{});
  run(meeting_ev::Lost{dial_failed(), false, t0 + 1s});
  run(meeting_ev::Waited{});
  run(meeting_ev::Lost{dial_failed(), false, t0 + 3s});
  run(meeting_ev::Waited{});
  run(meeting_ev::Announced{"m1"});
  // The first announcement cleared the outage, so this one adds no second report.
  run(meeting_ev::Announced{"m1"});
  EXPECT_EQ(all, (std::vector<std::string>{"warn: the meeting's connection went, dialling again: the meeting's "
                                           "connection dropped",
                                           "report reconnecting", "wait 1000", "wait 2000", "wait 4000",
                                           "report reconnected"}));
  // Three waits took it from 1000 to 2000, 4000 and then 5000, where doubling to 8000 is capped.
  // Coming back does not reset it; the next outage's first loss does.
  EXPECT_EQ(s.delay, 5000ms);
  EXPECT_FALSE(s.outage_start);
}
