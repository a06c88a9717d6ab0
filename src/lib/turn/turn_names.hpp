#pragma once
// The names of the turn's modes, presences, signals, events, states and effects, and their text
// forms for the log. `turn.hpp` includes this header, so its users see these as well.
#include <string>
#include <string_view>

#include "lib/turn/turn.hpp"

namespace ulo_lib::turn {

// "normal", "dictate", "record", "meeting", "feedback": the page's "ulo:mode", analytics, the
// link's held mode.
std::string_view mode_name(const Mode& m);
std::string_view mode_name(ModeKind k);
// "idle", "listening", "thinking", "speaking", "acting", "needs-you".
std::string_view presence_name(Presence p);
// "reply", "acting", "needs", "gate-done".
std::string_view signal_kind(const TurnSignal& s);

// Text forms for the log: a variant without payload prints as its name ("OpenStream", "Normal"),
// one with payload as its name and the payload in parentheses (`Ulo(NeedsYou)`, `Answer(true)`,
// `Line("hi")`, `Panel(Reply("..."))`, `Feedback(Dictate)`, `Record("id")`). Texts are quoted
// with quotes, backslashes and control characters escaped.
std::string debug_text(const Mode& m);
std::string debug_text(Presence p);
std::string debug_text(const TurnSignal& s);
std::string debug_text(const TurnEffect& e);
std::string debug_text(const TurnEvent& e);
std::string debug_text(const TurnState& s);
// The variant's name alone ("Press", "Listening", "OpenStream").
std::string_view event_name(const TurnEvent& e);
std::string_view state_name(const TurnState& s);
std::string_view effect_name(const TurnEffect& e);
// A text in the quoted, escaped form of the log.
std::string quoted(std::string_view text);

}  // namespace ulo_lib::turn

namespace ulo_lib::turn {

// The name of the mode that Feedback holds, for the link's address ("&held={name}"); none in any
// other mode. With `mode_query`, what `link::link_url` needs of a mode.
inline std::optional<std::string_view> held_mode_name(const Mode& m) {
  if (m.is(ModeKind::Feedback) && m.held()) return mode_name(*m.held());
  return std::nullopt;
}

}  // namespace ulo_lib::turn
