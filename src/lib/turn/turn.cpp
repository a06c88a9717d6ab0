/*
 * Implements the mode's value semantics and the turn's state machine. `turn_step` visits the
 * current state and hands it, with the event, to one handler per state, which returns the next
 * state and an ordered effect list. The handlers share `start_effects`, `restart_listening`,
 * `failed` and `same` for steps that recur. A turn usually runs from Idle through Listening,
 * Thinking and Speaking back to Idle, or by way of Needs to Waiting until a `Pending` event
 * settles the question. Nothing is stored between calls, so whatever a later event needs must
 * travel in the state.
 */
#include "lib/turn/turn.hpp"

#include <cstdio>
#include <type_traits>
#include <utility>

namespace ulo_lib::turn {

// ---------------------------------------------------------------------------------------------
// Mode

Mode Mode::record(std::string note_id) {
  Mode m(ModeKind::Record);
  m.note_id_ = std::move(note_id);
  return m;
}

Mode Mode::feedback(Mode held) {
  Mode m(ModeKind::Feedback);
  m.held_ = std::make_unique<Mode>(std::move(held));
  return m;
}

// Copying a held mode calls this constructor again, so the whole chain is duplicated and no two
// modes share an allocation.
Mode::Mode(const Mode& o)
    : kind_(o.kind_), note_id_(o.note_id_), held_(o.held_ ? std::make_unique<Mode>(*o.held_) : nullptr) {}

Mode& Mode::operator=(const Mode& o) {
  if (this != &o) {
    // The copy is complete before anything in this object changes. A failed allocation therefore
    // leaves the old value, and `m = *m.held()` works although the source is owned by `m`. The
    // second assignment picks the move operator, so it does not come back here.
    Mode copy(o);
    *this = std::move(copy);
  }
  return *this;
}

bool Mode::operator==(const Mode& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case ModeKind::Record:
      return note_id_ == o.note_id_;
    case ModeKind::Feedback:
      // A moved-from Feedback keeps its kind but has no held mode. Two such values are equal, one
      // beside a whole one is not, and neither is dereferenced.
      if (!held_ || !o.held_) return !held_ && !o.held_;
      return *held_ == *o.held_;
    default:
      return true;
  }
}

std::string mode_query(const Mode& m) {
  switch (m.kind()) {
    case ModeKind::Normal:
      return "mode=chat&endpoint=1";
    case ModeKind::Dictate:
      return "mode=dictate&stream=1";
    case ModeKind::Record:
      return "mode=note&note=" + m.note_id();
    case ModeKind::Meeting:
      return "mode=meeting";
    case ModeKind::Feedback:
      return "mode=feedback";
  }
  // No named `ModeKind` gets here; any other value falls back to the query of Normal.
  return "mode=chat&endpoint=1";
}

// Refusing a second Feedback keeps the held mode an ordinary one, so a single return is enough to
// leave feedback.
std::optional<Mode> held_mode(const Mode& current) {
  if (current.is(ModeKind::Feedback)) return std::nullopt;
  return Mode::feedback(current);
}

std::optional<Mode> feedback_return(bool was_idle, bool now_idle, const Mode& current) {
  // Staying at Idle does not count as arriving: `was_idle` true gives none even in Feedback. The
  // held mode is returned as a copy, so it stays valid when the caller replaces `current`.
  if (was_idle || !now_idle || !current.is(ModeKind::Feedback) || !current.held()) return std::nullopt;
  return *current.held();
}

// ---------------------------------------------------------------------------------------------
// The machine

std::vector<TurnEffect> start_effects() {
  std::vector<TurnEffect> fx;
  fx.reserve(7);
  fx.emplace_back(effect::OpenStream{});
  fx.emplace_back(effect::SendContext{});
  fx.emplace_back(effect::StartCapture{});
  fx.emplace_back(effect::Ulo{Presence::Listening});
  fx.emplace_back(effect::Line{""});
  return fx;
}

namespace {

using Effects = std::vector<TurnEffect>;

// Builds the vector by moving each argument in, where a braced initializer list would copy the
// strings. The comma fold keeps the arguments' order, which is the order the effects are carried
// out in.
template <class... E>
Effects list(E&&... e) {
  Effects out;
  out.reserve(sizeof...(E));
  (out.emplace_back(std::forward<E>(e)), ...);
  return out;
}

Step same(TurnState s) { return Step{std::move(s), {}}; }

// A new turn from a state where speech may play and a link may be open.
Step restart_listening() {
  // The old audio and stream end before `start_effects` opens the next stream; the other way
  // round, `CloseStream` would follow `OpenStream` and hit the new one.
  Effects fx = list(effect::StopAudio{}, effect::CloseStream{});
  for (auto& e : start_effects()) fx.push_back(std::move(e));
  return Step{state::Listening{}, std::move(fx)};
}

// `Failed` in a state where a turn runs.
Step failed(std::string text) {
  // Used by Listening, Thinking, Speaking and Needs; Idle and Waiting ignore `Failed`. All three
  // stops are sent whatever was running, so the caller need not know. The error text stays as the
  // line, and `AskPending` comes last.
  return Step{state::Idle{}, list(effect::StopCapture{}, effect::StopAudio{}, effect::CloseStream{},
                                  effect::Ulo{Presence::Idle}, effect::Line{std::move(text)}, effect::AskPending{})};
}

// No stream is open in this state, because the steps that lead here have closed it. A press can
// therefore start without the stops of `restart_listening`.
Step from_idle(state::Idle s, TurnEvent e) {
  if (std::holds_alternative<input::Press>(e)) return Step{state::Listening{}, start_effects()};
  if (auto* t = std::get_if<input::Told>(&e)) {
    std::string text = std::move(t->text);
    // A told message starts a turn that speaks without a press: `BeginTold` takes the place of the
    // listening start. Idle and Waiting are the two states that accept `Told`; the others ignore
    // it.
    return Step{state::Speaking{text, false, false}, list(effect::BeginTold{}, effect::Ulo{Presence::Speaking},
                                                          effect::Line{text}, effect::Panel{signal::Reply{text}})};
  }
  if (auto* d = std::get_if<input::Draft>(&e)) return Step{s, list(effect::Draft{std::move(d->text)})};
  if (auto* p = std::get_if<input::Pending>(&e)) {
    // An empty `Pending` means there is nothing to wait for, so Idle stays as it is and the line
    // is not cleared.
    if (!p->line) return same(s);
    std::string line = std::move(*p->line);
    return Step{state::Waiting{line},
                list(effect::Ulo{Presence::NeedsYou}, effect::Line{line}, effect::Panel{signal::Needs{line}})};
  }
  // `Timeout` counts only here, so a late timer cannot wipe the line of a running turn.
  if (std::holds_alternative<input::Timeout>(e)) return Step{s, list(effect::Ulo{Presence::Idle}, effect::Line{""})};
  return same(s);
}

Step from_listening(state::Listening s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::Press>) {
          // A press ends the stream's input with `EndStream` but does not close the stream, since
          // the reply is still to come in Thinking. `Endpoint` below stops the capture alone and
          // sends no `EndStream`.
          return Step{state::Thinking{std::move(s.heard)},
                      list(effect::StopCapture{}, effect::EndStream{}, effect::Ulo{Presence::Thinking})};
        } else if constexpr (std::is_same_v<T, input::Endpoint>) {
          return Step{state::Thinking{std::move(s.heard)},
                      list(effect::StopCapture{}, effect::Ulo{Presence::Thinking})};
        } else if constexpr (std::is_same_v<T, input::Transcript>) {
          // Final text accumulates, while interim text is replaced by each event. With heard "good
          // ", final "day" and interim " to", heard becomes "good day" and the line "good day to";
          // the next event builds on "good day". The line is put together before both parts are
          // moved into the state.
          std::string heard = std::move(s.heard) + v.final_text;
          std::string line = heard + v.interim;
          return Step{state::Listening{std::move(heard), std::move(v.interim)}, list(effect::Line{std::move(line)})};
        } else if constexpr (std::is_same_v<T, input::Insert>) {
          return Step{std::move(s), list(effect::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Draft>) {
          return Step{std::move(s), list(effect::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Finished>) {
          // The stream finished before the user's part ended, so the turn goes straight to Idle,
          // and the capture must be stopped here as well.
          return Step{state::Idle{}, list(effect::StopCapture{}, effect::CloseStream{}, effect::Ulo{Presence::Idle},
                                          effect::Line{""}, effect::AskPending{})};
        } else if constexpr (std::is_same_v<T, input::Reconnecting>) {
          // The state stays Listening and the capture is not stopped; only the presence and the
          // line show the break, until `Reconnected` puts them back.
          return Step{std::move(s), list(effect::Ulo{Presence::Thinking}, effect::Line{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Reconnected>) {
          return Step{std::move(s), list(effect::Ulo{Presence::Listening}, effect::Line{""})};
        } else if constexpr (std::is_same_v<T, input::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_thinking(state::Thinking s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::Press>) {
          return restart_listening();
        } else if constexpr (std::is_same_v<T, input::Transcript>) {
          // Late final text still extends what was heard, but interim text is ignored in this
          // state.
          std::string heard = std::move(s.heard) + v.final_text;
          std::string line = heard;
          return Step{state::Thinking{std::move(heard)}, list(effect::Line{std::move(line)})};
        } else if constexpr (std::is_same_v<T, input::Reply>) {
          std::string text = std::move(v.text);
          return Step{state::Speaking{text, false, false},
                      list(effect::Ulo{Presence::Speaking}, effect::Line{text}, effect::Panel{signal::Reply{text}})};
        } else if constexpr (std::is_same_v<T, input::AudioStarted>) {
          // Audio may arrive before any text. The text starts empty, and a later `Reply` appends
          // to it in Speaking.
          return Step{state::Speaking{"", true, false}, list(effect::Ulo{Presence::Speaking})};
        } else if constexpr (std::is_same_v<T, input::Acting>) {
          std::string text = std::move(v.text);
          return Step{std::move(s),
                      list(effect::Ulo{Presence::Acting}, effect::Line{text}, effect::Panel{signal::Acting{text}})};
        } else if constexpr (std::is_same_v<T, input::Insert>) {
          return Step{std::move(s), list(effect::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Draft>) {
          return Step{std::move(s), list(effect::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Needs>) {
          std::string text = std::move(v.text);
          // `told` stays empty for a question from the turn itself, which makes `from_needs`
          // ignore later `Reply` events.
          return Step{state::Needs{text, std::nullopt, false, false},
                      list(effect::Ulo{Presence::NeedsYou}, effect::Line{text}, effect::Panel{signal::Needs{text}})};
        } else if constexpr (std::is_same_v<T, input::Finished>) {
          return Step{state::Idle{},
                      list(effect::CloseStream{}, effect::Ulo{Presence::Idle}, effect::Line{""}, effect::AskPending{})};
        } else if constexpr (std::is_same_v<T, input::Reconnecting>) {
          return Step{std::move(s), list(effect::Line{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_speaking(state::Speaking s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::Press>) {
          return restart_listening();
        } else if constexpr (std::is_same_v<T, input::Reply>) {
          // Replies come in pieces: "Yes" followed by ", done" shows "Yes, done", and both line
          // and panel get the whole text each time. Sending Speaking again also replaces an Acting
          // presence set in between.
          std::string text = std::move(s.text) + v.text;
          std::string line = text;
          std::string panel = text;
          return Step{state::Speaking{std::move(text), s.audio, s.finished},
                      list(effect::Ulo{Presence::Speaking}, effect::Line{std::move(line)},
                           effect::Panel{signal::Reply{std::move(panel)}})};
        } else if constexpr (std::is_same_v<T, input::AudioStarted>) {
          s.audio = true;
          return Step{std::move(s), {}};
        } else if constexpr (std::is_same_v<T, input::Acting>) {
          std::string text = std::move(v.text);
          return Step{std::move(s),
                      list(effect::Ulo{Presence::Acting}, effect::Line{text}, effect::Panel{signal::Acting{text}})};
        } else if constexpr (std::is_same_v<T, input::Insert>) {
          return Step{std::move(s), list(effect::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Draft>) {
          return Step{std::move(s), list(effect::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Needs>) {
          std::string text = std::move(v.text);
          // The reply's text is dropped here, but `audio` is carried over so that `Finished` in
          // Needs knows whether playback must end first.
          return Step{state::Needs{text, std::nullopt, s.audio, false},
                      list(effect::Ulo{Presence::NeedsYou}, effect::Line{text}, effect::Panel{signal::Needs{text}})};
        } else if constexpr (std::is_same_v<T, input::Finished>) {
          // With audio the turn ends in two steps: `Finished` closes the stream and marks the
          // state, then `PlaybackDone` brings Idle. Without audio no `PlaybackDone` is awaited,
          // and the turn goes to Idle at once. Both ways leave the reply's text as the line.
          if (s.audio) {
            s.finished = true;
            return Step{std::move(s), list(effect::CloseStream{}, effect::EndAudio{})};
          }
          return Step{state::Idle{}, list(effect::CloseStream{}, effect::Ulo{Presence::Idle},
                                          effect::Line{std::move(s.text)}, effect::AskPending{})};
        } else if constexpr (std::is_same_v<T, input::PlaybackDone>) {
          // Playback that ends before `Finished` does not end the turn, as more of the reply may
          // follow.
          if (!s.finished) return same(std::move(s));
          return Step{state::Idle{},
                      list(effect::Ulo{Presence::Idle}, effect::Line{std::move(s.text)}, effect::AskPending{})};
        } else if constexpr (std::is_same_v<T, input::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_needs(state::Needs s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::Press>) {
          return restart_listening();
        } else if constexpr (std::is_same_v<T, input::Reply>) {
          // `told` is set only when Needs was entered from Waiting by a told message. Its text
          // grows in the panel alone, so the line goes on showing the question. The panel's copy
          // is taken before `s` is moved.
          if (!s.told) return same(std::move(s));
          *s.told += v.text;
          std::string panel = *s.told;
          return Step{std::move(s), list(effect::Panel{signal::Reply{std::move(panel)}})};
        } else if constexpr (std::is_same_v<T, input::AudioStarted>) {
          s.audio = true;
          return Step{std::move(s), {}};
        } else if constexpr (std::is_same_v<T, input::Insert>) {
          return Step{std::move(s), list(effect::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Draft>) {
          return Step{std::move(s), list(effect::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Pending>) {
          // `Pending` settles the question even while audio plays, so audio and stream are ended
          // in both cases. A line means another question and leads to Waiting; none leads to Idle
          // with `GateDone`. No `AskPending` is sent, since this event already carried the result.
          if (v.line) {
            std::string line = std::move(*v.line);
            return Step{state::Waiting{line},
                        list(effect::StopAudio{}, effect::CloseStream{}, effect::Ulo{Presence::NeedsYou},
                             effect::Line{line}, effect::Panel{signal::Needs{line}})};
          }
          return Step{state::Idle{}, list(effect::StopAudio{}, effect::CloseStream{}, effect::Ulo{Presence::Idle},
                                          effect::Line{""}, effect::Panel{signal::GateDone{}})};
        } else if constexpr (std::is_same_v<T, input::GateKeyPressed>) {
          // The key only sends the answer. The state holds until a `Pending` event reports what is
          // left, so a further key sends a further answer.
          return Step{std::move(s), list(effect::Answer{v.send})};
        } else if constexpr (std::is_same_v<T, input::Finished>) {
          if (s.audio) {
            s.finished = true;
            return Step{std::move(s), list(effect::CloseStream{}, effect::EndAudio{})};
          }
          // The question outlives the turn: it becomes the line of Waiting. No `Line` effect is
          // needed because the question is still shown.
          return Step{state::Waiting{std::move(s.need)}, list(effect::CloseStream{})};
        } else if constexpr (std::is_same_v<T, input::PlaybackDone>) {
          if (!s.finished) return same(std::move(s));
          return Step{state::Waiting{std::move(s.need)}, {}};
        } else if constexpr (std::is_same_v<T, input::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_waiting(state::Waiting s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::Press>) {
          // Each way into Waiting has already closed the stream and ended the audio, so a plain
          // start is enough.
          return Step{state::Listening{}, start_effects()};
        } else if constexpr (std::is_same_v<T, input::Told>) {
          std::string text = std::move(v.text);
          std::string panel = text;
          // The told message is spoken while the question stays open. The waiting line is kept as
          // `need`, so once the message finishes the turn returns to Waiting with that same line.
          // The engaged `told` lets further `Reply` pieces through.
          return Step{state::Needs{std::move(s.line), std::move(text), false, false},
                      list(effect::BeginTold{}, effect::Ulo{Presence::NeedsYou},
                           effect::Panel{signal::Reply{std::move(panel)}})};
        } else if constexpr (std::is_same_v<T, input::Draft>) {
          return Step{std::move(s), list(effect::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, input::Pending>) {
          if (v.line) {
            std::string line = std::move(*v.line);
            // A new question replaces the old one without leaving Waiting.
            return Step{state::Waiting{line},
                        list(effect::Ulo{Presence::NeedsYou}, effect::Line{line}, effect::Panel{signal::Needs{line}})};
          }
          return Step{state::Idle{},
                      list(effect::Ulo{Presence::Idle}, effect::Line{""}, effect::Panel{signal::GateDone{}})};
        } else if constexpr (std::is_same_v<T, input::GateKeyPressed>) {
          return Step{std::move(s), list(effect::Answer{v.send})};
        } else {
          return same(std::move(s));
        }
      },
      e);
}

}  // namespace

// Both arguments are taken by value, so the handlers can move strings out of them. The last branch
// has no test of its own: a new state type would land in `from_waiting` and fail to compile there
// until it gets its own handler.
Step turn_step(TurnState state, TurnEvent event) {
  return std::visit(
      [&](auto& s) -> Step {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, state::Idle>) return from_idle(s, std::move(event));
        else if constexpr (std::is_same_v<S, state::Listening>) return from_listening(std::move(s), std::move(event));
        else if constexpr (std::is_same_v<S, state::Thinking>) return from_thinking(std::move(s), std::move(event));
        else if constexpr (std::is_same_v<S, state::Speaking>) return from_speaking(std::move(s), std::move(event));
        else if constexpr (std::is_same_v<S, state::Needs>) return from_needs(std::move(s), std::move(event));
        else return from_waiting(std::move(s), std::move(event));
      },
      state);
}

}  // namespace ulo_lib::turn
