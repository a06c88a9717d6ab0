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

Mode::Mode(const Mode& o)
    : kind_(o.kind_), note_id_(o.note_id_), held_(o.held_ ? std::make_unique<Mode>(*o.held_) : nullptr) {}

Mode& Mode::operator=(const Mode& o) {
  if (this != &o) {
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
  return "mode=chat&endpoint=1";
}

std::optional<Mode> held_mode(const Mode& current) {
  if (current.is(ModeKind::Feedback)) return std::nullopt;
  return Mode::feedback(current);
}

std::optional<Mode> feedback_return(bool was_idle, bool now_idle, const Mode& current) {
  if (was_idle || !now_idle || !current.is(ModeKind::Feedback) || !current.held()) return std::nullopt;
  return *current.held();
}

// ---------------------------------------------------------------------------------------------
// The machine

std::vector<TurnEffect> start_effects() {
  std::vector<TurnEffect> fx;
  fx.reserve(7);
  fx.emplace_back(fx::OpenStream{});
  fx.emplace_back(fx::SendContext{});
  fx.emplace_back(fx::StartCapture{});
  fx.emplace_back(fx::Ulo{Presence::Listening});
  fx.emplace_back(fx::Line{""});
  return fx;
}

namespace {

using Effects = std::vector<TurnEffect>;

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
  Effects fx = list(fx::StopAudio{}, fx::CloseStream{});
  for (auto& e : start_effects()) fx.push_back(std::move(e));
  return Step{st::Listening{}, std::move(fx)};
}

// `Failed` in a state where a turn runs.
Step failed(std::string text) {
  return Step{st::Idle{}, list(fx::StopCapture{}, fx::StopAudio{}, fx::CloseStream{}, fx::Ulo{Presence::Idle},
                               fx::Line{std::move(text)}, fx::AskPending{})};
}

Step from_idle(st::Idle s, TurnEvent e) {
  if (std::holds_alternative<ev::Press>(e)) return Step{st::Listening{}, start_effects()};
  if (auto* t = std::get_if<ev::Told>(&e)) {
    std::string text = std::move(t->text);
    return Step{st::Speaking{text, false, false},
                list(fx::BeginTold{}, fx::Ulo{Presence::Speaking}, fx::Line{text}, fx::Panel{sig::Reply{text}})};
  }
  if (auto* d = std::get_if<ev::Draft>(&e)) return Step{s, list(fx::Draft{std::move(d->text)})};
  if (auto* p = std::get_if<ev::Pending>(&e)) {
    if (!p->line) return same(s);
    std::string line = std::move(*p->line);
    return Step{st::Waiting{line}, list(fx::Ulo{Presence::NeedsYou}, fx::Line{line}, fx::Panel{sig::Needs{line}})};
  }
  if (std::holds_alternative<ev::Timeout>(e)) return Step{s, list(fx::Ulo{Presence::Idle}, fx::Line{""})};
  return same(s);
}

Step from_listening(st::Listening s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Press>) {
          return Step{st::Thinking{std::move(s.heard)},
                      list(fx::StopCapture{}, fx::EndStream{}, fx::Ulo{Presence::Thinking})};
        } else if constexpr (std::is_same_v<T, ev::Endpoint>) {
          return Step{st::Thinking{std::move(s.heard)}, list(fx::StopCapture{}, fx::Ulo{Presence::Thinking})};
        } else if constexpr (std::is_same_v<T, ev::Transcript>) {
          std::string heard = std::move(s.heard) + v.final_text;
          std::string line = heard + v.interim;
          return Step{st::Listening{std::move(heard), std::move(v.interim)}, list(fx::Line{std::move(line)})};
        } else if constexpr (std::is_same_v<T, ev::Insert>) {
          return Step{std::move(s), list(fx::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Draft>) {
          return Step{std::move(s), list(fx::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Finished>) {
          return Step{st::Idle{}, list(fx::StopCapture{}, fx::CloseStream{}, fx::Ulo{Presence::Idle}, fx::Line{""},
                                       fx::AskPending{})};
        } else if constexpr (std::is_same_v<T, ev::Reconnecting>) {
          return Step{std::move(s), list(fx::Ulo{Presence::Thinking}, fx::Line{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Reconnected>) {
          return Step{std::move(s), list(fx::Ulo{Presence::Listening}, fx::Line{""})};
        } else if constexpr (std::is_same_v<T, ev::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_thinking(st::Thinking s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Press>) {
          return restart_listening();
        } else if constexpr (std::is_same_v<T, ev::Transcript>) {
          std::string heard = std::move(s.heard) + v.final_text;
          std::string line = heard;
          return Step{st::Thinking{std::move(heard)}, list(fx::Line{std::move(line)})};
        } else if constexpr (std::is_same_v<T, ev::Reply>) {
          std::string text = std::move(v.text);
          return Step{st::Speaking{text, false, false},
                      list(fx::Ulo{Presence::Speaking}, fx::Line{text}, fx::Panel{sig::Reply{text}})};
        } else if constexpr (std::is_same_v<T, ev::AudioStarted>) {
          return Step{st::Speaking{"", true, false}, list(fx::Ulo{Presence::Speaking})};
        } else if constexpr (std::is_same_v<T, ev::Acting>) {
          std::string text = std::move(v.text);
          return Step{std::move(s), list(fx::Ulo{Presence::Acting}, fx::Line{text}, fx::Panel{sig::Acting{text}})};
        } else if constexpr (std::is_same_v<T, ev::Insert>) {
          return Step{std::move(s), list(fx::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Draft>) {
          return Step{std::move(s), list(fx::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Needs>) {
          std::string text = std::move(v.text);
          return Step{st::Needs{text, std::nullopt, false, false},
                      list(fx::Ulo{Presence::NeedsYou}, fx::Line{text}, fx::Panel{sig::Needs{text}})};
        } else if constexpr (std::is_same_v<T, ev::Finished>) {
          return Step{st::Idle{}, list(fx::CloseStream{}, fx::Ulo{Presence::Idle}, fx::Line{""}, fx::AskPending{})};
        } else if constexpr (std::is_same_v<T, ev::Reconnecting>) {
          return Step{std::move(s), list(fx::Line{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_speaking(st::Speaking s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Press>) {
          return restart_listening();
        } else if constexpr (std::is_same_v<T, ev::Reply>) {
          std::string text = std::move(s.text) + v.text;
          std::string line = text;
          std::string panel = text;
          return Step{
              st::Speaking{std::move(text), s.audio, s.finished},
              list(fx::Ulo{Presence::Speaking}, fx::Line{std::move(line)}, fx::Panel{sig::Reply{std::move(panel)}})};
        } else if constexpr (std::is_same_v<T, ev::AudioStarted>) {
          s.audio = true;
          return Step{std::move(s), {}};
        } else if constexpr (std::is_same_v<T, ev::Acting>) {
          std::string text = std::move(v.text);
          return Step{std::move(s), list(fx::Ulo{Presence::Acting}, fx::Line{text}, fx::Panel{sig::Acting{text}})};
        } else if constexpr (std::is_same_v<T, ev::Insert>) {
          return Step{std::move(s), list(fx::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Draft>) {
          return Step{std::move(s), list(fx::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Needs>) {
          std::string text = std::move(v.text);
          return Step{st::Needs{text, std::nullopt, s.audio, false},
                      list(fx::Ulo{Presence::NeedsYou}, fx::Line{text}, fx::Panel{sig::Needs{text}})};
        } else if constexpr (std::is_same_v<T, ev::Finished>) {
          if (s.audio) {
            s.finished = true;
            return Step{std::move(s), list(fx::CloseStream{}, fx::EndAudio{})};
          }
          return Step{st::Idle{},
                      list(fx::CloseStream{}, fx::Ulo{Presence::Idle}, fx::Line{std::move(s.text)}, fx::AskPending{})};
        } else if constexpr (std::is_same_v<T, ev::PlaybackDone>) {
          if (!s.finished) return same(std::move(s));
          return Step{st::Idle{}, list(fx::Ulo{Presence::Idle}, fx::Line{std::move(s.text)}, fx::AskPending{})};
        } else if constexpr (std::is_same_v<T, ev::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_needs(st::Needs s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Press>) {
          return restart_listening();
        } else if constexpr (std::is_same_v<T, ev::Reply>) {
          if (!s.told) return same(std::move(s));
          *s.told += v.text;
          std::string panel = *s.told;
          return Step{std::move(s), list(fx::Panel{sig::Reply{std::move(panel)}})};
        } else if constexpr (std::is_same_v<T, ev::AudioStarted>) {
          s.audio = true;
          return Step{std::move(s), {}};
        } else if constexpr (std::is_same_v<T, ev::Insert>) {
          return Step{std::move(s), list(fx::Insert{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Draft>) {
          return Step{std::move(s), list(fx::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Pending>) {
          if (v.line) {
            std::string line = std::move(*v.line);
            return Step{st::Waiting{line}, list(fx::StopAudio{}, fx::CloseStream{}, fx::Ulo{Presence::NeedsYou},
                                                fx::Line{line}, fx::Panel{sig::Needs{line}})};
          }
          return Step{st::Idle{}, list(fx::StopAudio{}, fx::CloseStream{}, fx::Ulo{Presence::Idle}, fx::Line{""},
                                       fx::Panel{sig::GateDone{}})};
        } else if constexpr (std::is_same_v<T, ev::GateKeyPressed>) {
          return Step{std::move(s), list(fx::Answer{v.send})};
        } else if constexpr (std::is_same_v<T, ev::Finished>) {
          if (s.audio) {
            s.finished = true;
            return Step{std::move(s), list(fx::CloseStream{}, fx::EndAudio{})};
          }
          return Step{st::Waiting{std::move(s.need)}, list(fx::CloseStream{})};
        } else if constexpr (std::is_same_v<T, ev::PlaybackDone>) {
          if (!s.finished) return same(std::move(s));
          return Step{st::Waiting{std::move(s.need)}, {}};
        } else if constexpr (std::is_same_v<T, ev::Failed>) {
          return failed(std::move(v.text));
        } else {
          return same(std::move(s));
        }
      },
      e);
}

Step from_waiting(st::Waiting s, TurnEvent e) {
  return std::visit(
      [&](auto& v) -> Step {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Press>) {
          return Step{st::Listening{}, start_effects()};
        } else if constexpr (std::is_same_v<T, ev::Told>) {
          std::string text = std::move(v.text);
          std::string panel = text;
          return Step{st::Needs{std::move(s.line), std::move(text), false, false},
                      list(fx::BeginTold{}, fx::Ulo{Presence::NeedsYou}, fx::Panel{sig::Reply{std::move(panel)}})};
        } else if constexpr (std::is_same_v<T, ev::Draft>) {
          return Step{std::move(s), list(fx::Draft{std::move(v.text)})};
        } else if constexpr (std::is_same_v<T, ev::Pending>) {
          if (v.line) {
            std::string line = std::move(*v.line);
            return Step{st::Waiting{line},
                        list(fx::Ulo{Presence::NeedsYou}, fx::Line{line}, fx::Panel{sig::Needs{line}})};
          }
          return Step{st::Idle{}, list(fx::Ulo{Presence::Idle}, fx::Line{""}, fx::Panel{sig::GateDone{}})};
        } else if constexpr (std::is_same_v<T, ev::GateKeyPressed>) {
          return Step{std::move(s), list(fx::Answer{v.send})};
        } else {
          return same(std::move(s));
        }
      },
      e);
}

}  // namespace

Step turn_step(TurnState state, TurnEvent event) {
  return std::visit(
      [&](auto& s) -> Step {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, st::Idle>) return from_idle(s, std::move(event));
        else if constexpr (std::is_same_v<S, st::Listening>) return from_listening(std::move(s), std::move(event));
        else if constexpr (std::is_same_v<S, st::Thinking>) return from_thinking(std::move(s), std::move(event));
        else if constexpr (std::is_same_v<S, st::Speaking>) return from_speaking(std::move(s), std::move(event));
        else if constexpr (std::is_same_v<S, st::Needs>) return from_needs(std::move(s), std::move(event));
        else return from_waiting(std::move(s), std::move(event));
      },
      state);
}

}  // namespace ulo_lib::turn
