#pragma once
// The turn: plain value types and one pure step function.
//
// The main loop holds a `TurnState`, takes one `TurnEvent` at a time, and replaces its state with
// what `turn_step` returns; the effects come back as a list that the loop carries out in order.
// Nothing here does input or output, reads a clock or takes a lock, so everything may be used
// from any thread and every rule of the turn is a row of a table test.
//
// The variants live in small namespaces so that equal names do not clash:
//   input::   events        (input::Press, input::Transcript{final_text, interim}, ...)
//   state::   states        (state::Idle, state::Listening{heard, interim}, ...)
//   effect::  effects       (effect::OpenStream, effect::Line{text}, ...)
//   signal::  panel signals (signal::Reply{text}, signal::GateDone, ...)
//
//   auto [next, effects] = turn_step(std::move(state), input::Press{});
//
// This header depends on the standard library alone (the link uses `Mode` without linking more).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ulo_lib::turn {

// ---------------------------------------------------------------------------------------------
// Mode

enum class ModeKind { Normal, Dictate, Record, Meeting, Feedback };

// The conversation mode. `Record` carries its note id (a v4 UUID text); `Feedback` carries the
// mode to return to, in its own allocation. Copies are deep; equality compares the variant and,
// for `Record`, the note id, for `Feedback`, the held mode.
class Mode {
public:
  Mode() = default;  // Normal
  static Mode normal() { return Mode(ModeKind::Normal); }
  static Mode dictate() { return Mode(ModeKind::Dictate); }
  static Mode record(std::string note_id);
  static Mode meeting() { return Mode(ModeKind::Meeting); }
  static Mode feedback(Mode held);

  Mode(const Mode& o);
  Mode& operator=(const Mode& o);
  Mode(Mode&&) noexcept = default;
  Mode& operator=(Mode&&) noexcept = default;
  ~Mode() = default;

  ModeKind kind() const { return kind_; }
  bool is(ModeKind k) const { return kind_ == k; }
  // The note id of `Record`; empty for every other mode.
  const std::string& note_id() const { return note_id_; }
  // The held mode of `Feedback`; null for every other mode.
  const Mode* held() const { return held_.get(); }

  bool operator==(const Mode& o) const;

private:
  explicit Mode(ModeKind k) : kind_(k) {}
  ModeKind kind_ = ModeKind::Normal;
  std::string note_id_;
  std::unique_ptr<Mode> held_;
};

// The link query: "mode=chat&endpoint=1", "mode=dictate&stream=1", "mode=note&note={id}" (id
// inserted unchanged), "mode=meeting", "mode=feedback".
std::string mode_query(const Mode& m);
// The mode to switch to when feedback is asked for: none when already `Feedback`, otherwise
// `Feedback` holding a copy of the current mode.
std::optional<Mode> held_mode(const Mode& current);
// After every step: the held mode exactly when the turn has just come to `Idle` from another
// state while the mode is `Feedback`; otherwise none.
std::optional<Mode> feedback_return(bool was_idle, bool now_idle, const Mode& current);

// ---------------------------------------------------------------------------------------------
// Presence and panel signals

enum class Presence { Idle, Listening, Thinking, Speaking, Acting, NeedsYou };

namespace signal {
struct Reply {
  std::string text;
  bool operator==(const Reply&) const = default;
};
struct Acting {
  std::string text;
  bool operator==(const Acting&) const = default;
};
struct Needs {
  std::string text;
  bool operator==(const Needs&) const = default;
};
struct GateDone {
  bool operator==(const GateDone&) const = default;
};
}  // namespace signal
using TurnSignal = std::variant<signal::Reply, signal::Acting, signal::Needs, signal::GateDone>;

// ---------------------------------------------------------------------------------------------
// Events

namespace input {
struct Press {
  bool operator==(const Press&) const = default;
};
struct Endpoint {
  bool operator==(const Endpoint&) const = default;
};
struct Transcript {
  std::string final_text;
  std::string interim;
  bool operator==(const Transcript&) const = default;
};
struct Reply {
  std::string text;
  bool operator==(const Reply&) const = default;
};
struct Told {
  std::string text;
  bool operator==(const Told&) const = default;
};
struct AudioStarted {
  bool operator==(const AudioStarted&) const = default;
};
struct Acting {
  std::string text;
  bool operator==(const Acting&) const = default;
};
struct Insert {
  std::string text;
  bool operator==(const Insert&) const = default;
};
struct Draft {
  std::string text;
  bool operator==(const Draft&) const = default;
};
struct Needs {
  std::string text;
  bool operator==(const Needs&) const = default;
};
struct Pending {
  std::optional<std::string> line;
  bool operator==(const Pending&) const = default;
};
struct GateKeyPressed {
  bool send = false;
  bool operator==(const GateKeyPressed&) const = default;
};
struct Finished {
  bool operator==(const Finished&) const = default;
};
struct PlaybackDone {
  bool operator==(const PlaybackDone&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
struct Reconnecting {
  std::string text;
  bool operator==(const Reconnecting&) const = default;
};
struct Reconnected {
  bool operator==(const Reconnected&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace input
using TurnEvent = std::variant<input::Press, input::Endpoint, input::Transcript, input::Reply, input::Told,
                               input::AudioStarted, input::Acting, input::Insert, input::Draft, input::Needs,
                               input::Pending, input::GateKeyPressed, input::Finished, input::PlaybackDone,
                               input::Timeout, input::Reconnecting, input::Reconnected, input::Failed>;

// One message of the main queue. `gen` none: belongs to no generation, never dropped as stale.
struct Msg {
  std::optional<std::uint64_t> gen;
  TurnEvent event;
  bool operator==(const Msg&) const = default;
};
inline Msg msg(TurnEvent e, std::optional<std::uint64_t> gen = std::nullopt) { return Msg{gen, std::move(e)}; }

// ---------------------------------------------------------------------------------------------
// States

namespace state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Listening {
  std::string heard;
  std::string interim;
  bool operator==(const Listening&) const = default;
};
struct Thinking {
  std::string heard;
  bool operator==(const Thinking&) const = default;
};
struct Speaking {
  std::string text;
  bool audio = false;
  bool finished = false;
  bool operator==(const Speaking&) const = default;
};
struct Needs {
  std::string need;
  std::optional<std::string> told;
  bool audio = false;
  bool finished = false;
  bool operator==(const Needs&) const = default;
};
struct Waiting {
  std::string line;
  bool operator==(const Waiting&) const = default;
};
}  // namespace state
using TurnState =
    std::variant<state::Idle, state::Listening, state::Thinking, state::Speaking, state::Needs, state::Waiting>;

inline bool is_idle(const TurnState& s) { return std::holds_alternative<state::Idle>(s); }
inline bool is_waiting(const TurnState& s) { return std::holds_alternative<state::Waiting>(s); }
inline bool is_listening(const TurnState& s) { return std::holds_alternative<state::Listening>(s); }
inline bool is_needs(const TurnState& s) { return std::holds_alternative<state::Needs>(s); }
inline bool is_speaking(const TurnState& s) { return std::holds_alternative<state::Speaking>(s); }

// ---------------------------------------------------------------------------------------------
// Effects

namespace effect {
struct OpenStream {
  bool operator==(const OpenStream&) const = default;
};
struct BeginTold {
  bool operator==(const BeginTold&) const = default;
};
struct SendContext {
  bool operator==(const SendContext&) const = default;
};
struct StartCapture {
  bool operator==(const StartCapture&) const = default;
};
struct StopCapture {
  bool operator==(const StopCapture&) const = default;
};
struct EndStream {
  bool operator==(const EndStream&) const = default;
};
struct CloseStream {
  bool operator==(const CloseStream&) const = default;
};
struct StopAudio {
  bool operator==(const StopAudio&) const = default;
};
struct EndAudio {
  bool operator==(const EndAudio&) const = default;
};
struct Insert {
  std::string text;
  bool operator==(const Insert&) const = default;
};
struct Draft {
  std::string text;
  bool operator==(const Draft&) const = default;
};
struct Answer {
  bool send = false;
  bool operator==(const Answer&) const = default;
};
struct AskPending {
  bool operator==(const AskPending&) const = default;
};
struct Panel {
  TurnSignal signal;
  bool operator==(const Panel&) const = default;
};
struct Ulo {
  Presence presence = Presence::Idle;
  bool operator==(const Ulo&) const = default;
};
struct Line {
  std::string text;
  bool operator==(const Line&) const = default;
};
}  // namespace effect
using TurnEffect =
    std::variant<effect::OpenStream, effect::BeginTold, effect::SendContext, effect::StartCapture, effect::StopCapture,
                 effect::EndStream, effect::CloseStream, effect::StopAudio, effect::EndAudio, effect::Insert,
                 effect::Draft, effect::Answer, effect::AskPending, effect::Panel, effect::Ulo, effect::Line>;

// ---------------------------------------------------------------------------------------------
// The machine

struct Step {
  TurnState state;
  std::vector<TurnEffect> effects;
};

// Pure: the next state and the effects in the order the loop must carry them out. An event that
// does not apply to the state gives the same state and no effect.
Step turn_step(TurnState state, TurnEvent event);

// The list that starts a listening turn: OpenStream, SendContext, StartCapture, Ulo(Listening),
// Line("").
std::vector<TurnEffect> start_effects();

}  // namespace ulo_lib::turn

// The names and log forms of the types above.
#include "lib/turn/turn_names.hpp"
