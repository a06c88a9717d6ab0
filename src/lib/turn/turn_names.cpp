/*
 * Turns the turn's enums and variants into text in two ways. The name functions return views of
 * string literals, picked by a switch for enums and by the variant's index for signals, events,
 * states and effects. The debug_text overloads build on those names: each visits the value it
 * gets, formats the payload through quoted() or bool_text(), and wraps it with call(). Nothing
 * here keeps mutable state, so calls may come in any order.
 */
#include "lib/turn/turn_names.hpp"

#include <cstdio>
#include <iterator>
#include <type_traits>
#include <variant>

namespace ulo_lib::turn {

// ---------------------------------------------------------------------------------------------
// Names

std::string_view mode_name(ModeKind k) {
  switch (k) {
    case ModeKind::Normal:
      return "normal";
    case ModeKind::Dictate:
      return "dictate";
    case ModeKind::Record:
      return "record";
    case ModeKind::Meeting:
      return "meeting";
    case ModeKind::Feedback:
      return "feedback";
  }
  // Reached only when k holds a value outside the enumerators above. The switch has no default, so
  // a compiler that warns about unhandled enumerators can point here when a mode is added.
  return "normal";
}
// Looks at the outer kind alone: a Feedback mode that holds Dictate gives "feedback", and
// held_mode_name supplies the "dictate" part.
std::string_view mode_name(const Mode& m) { return mode_name(m.kind()); }

std::string_view presence_name(Presence p) {
  switch (p) {
    case Presence::Idle:
      return "idle";
    case Presence::Listening:
      return "listening";
    case Presence::Thinking:
      return "thinking";
    case Presence::Speaking:
      return "speaking";
    case Presence::Acting:
      return "acting";
    case Presence::NeedsYou:
      return "needs-you";
  }
  return "idle";
}

std::string_view signal_kind(const TurnSignal& s) {
  // Indexed by the variant's alternative, so the order here must be that of the alternatives in
  // TurnSignal. The assert below compares only the counts: two swapped names would still compile
  // and label signals wrongly.
  static constexpr std::string_view names[] = {"reply", "acting", "needs", "gate-done"};
  static_assert(std::size(names) == std::variant_size_v<TurnSignal>, "one name per signal");
  return names[s.index()];
}

std::string_view event_name(const TurnEvent& e) {
  // Same rule as in signal_kind: the order follows TurnEvent's alternatives, and a new event needs
  // its name at the matching position, not just at the end.
  static constexpr std::string_view names[] = {
      "Press",    "Endpoint",     "Transcript", "Reply",        "Told",        "AudioStarted",
      "Acting",   "Insert",       "Draft",      "Needs",        "Pending",     "GateKeyPressed",
      "Finished", "PlaybackDone", "Timeout",    "Reconnecting", "Reconnected", "Failed"};
  static_assert(std::size(names) == std::variant_size_v<TurnEvent>, "one name per event");
  return names[e.index()];
}

std::string_view state_name(const TurnState& s) {
  static constexpr std::string_view names[] = {"Idle", "Listening", "Thinking", "Speaking", "Needs", "Waiting"};
  static_assert(std::size(names) == std::variant_size_v<TurnState>, "one name per state");
  return names[s.index()];
}

std::string_view effect_name(const TurnEffect& e) {
  // These names also become the prefix in debug_text(TurnEffect), so a change here changes the log
  // form too.
  static constexpr std::string_view names[] = {
      "OpenStream", "BeginTold", "SendContext", "StartCapture", "StopCapture", "EndStream", "CloseStream", "StopAudio",
      "EndAudio",   "Insert",    "Draft",       "Answer",       "AskPending",  "Panel",     "Ulo",         "Line"};
  static_assert(std::size(names) == std::variant_size_v<TurnEffect>, "one name per effect");
  return names[e.index()];
}

// ---------------------------------------------------------------------------------------------
// Text forms

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; each escape makes the result longer, and the string then
  // grows as needed.
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative, pass the c < 0x20 test and be
    // escaped, which would break up every multi-byte UTF-8 character.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F (C1 controls, two bytes in UTF-8) are controls too.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[++i]));
          out += buf;
        } else {
          // Also takes a 0xc2 that ends the text or precedes some other byte; the UTF-8 is not
          // validated.
          out += static_cast<char>(c);  // UTF-8 passes through as it is
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// The log's spelling of a presence, apart from presence_name's: NeedsYou here, "needs-you" there.
std::string_view presence_variant(Presence p) {
  switch (p) {
    case Presence::Idle:
      return "Idle";
    case Presence::Listening:
      return "Listening";
    case Presence::Thinking:
      return "Thinking";
    case Presence::Speaking:
      return "Speaking";
    case Presence::Acting:
      return "Acting";
    case Presence::NeedsYou:
      return "NeedsYou";
  }
  return "Idle";
}
// Puts inner in as it is, so callers pass text through quoted() first; already formatted parts can
// be nested, as in Panel(Reply("hi")).
std::string call(std::string_view name, std::string_view inner) {
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}
std::string_view bool_text(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string debug_text(const Mode& m) {
  switch (m.kind()) {
    case ModeKind::Normal:
      return "Normal";
    case ModeKind::Dictate:
      return "Dictate";
    case ModeKind::Record:
      return call("Record", quoted(m.note_id()));
    case ModeKind::Meeting:
      return "Meeting";
    case ModeKind::Feedback:
      // Recurses into the held mode, so a held Record keeps its id: Feedback(Record("n1")). With
      // nothing held it prints Feedback(Normal).
      return call("Feedback", m.held() ? debug_text(*m.held()) : std::string("Normal"));
  }
  return "Normal";
}

std::string debug_text(Presence p) { return std::string(presence_variant(p)); }

std::string debug_text(const TurnSignal& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, signal::Reply>) return call("Reply", quoted(v.text));
        else if constexpr (std::is_same_v<T, signal::Acting>) return call("Acting", quoted(v.text));
        else if constexpr (std::is_same_v<T, signal::Needs>) return call("Needs", quoted(v.text));
        else return "GateDone";
      },
      s);
}

std::string debug_text(const TurnEffect& e) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Taken from the whole variant rather than from v, so the prefix always belongs to the
        // alternative being visited. Effects without a branch below print this name alone.
        std::string_view name = effect_name(e);
        if constexpr (std::is_same_v<T, effect::Insert> || std::is_same_v<T, effect::Draft> ||
                      std::is_same_v<T, effect::Line>)
          return call(name, quoted(v.text));
        else if constexpr (std::is_same_v<T, effect::Answer>) return call(name, bool_text(v.send));
        else if constexpr (std::is_same_v<T, effect::Panel>) return call(name, debug_text(v.signal));
        else if constexpr (std::is_same_v<T, effect::Ulo>) return call(name, presence_variant(v.presence));
        else return std::string(name);
      },
      e);
}

std::string debug_text(const TurnEvent& e) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string_view name = event_name(e);
        // Transcript and Pending need their own forms: Transcript("final", "interim"), and
        // Pending(Some("line")) or Pending(None), which keeps an absent line apart from an empty
        // one. The later requires test picks up any other event with a text member, so a new event
        // of that shape prints its text without a branch here, while other payloads stay out of
        // the log until one is added.
        if constexpr (std::is_same_v<T, input::Transcript>)
          return call(name, quoted(v.final_text) + ", " + quoted(v.interim));
        else if constexpr (std::is_same_v<T, input::Pending>)
          return call(name, v.line ? call("Some", quoted(*v.line)) : std::string("None"));
        else if constexpr (std::is_same_v<T, input::GateKeyPressed>) return call(name, bool_text(v.send));
        else if constexpr (requires { v.text; }) return call(name, quoted(v.text));
        else return std::string(name);
      },
      e);
}

std::string debug_text(const TurnState& s) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string_view name = state_name(s);
        // Fields print without labels, so their order carries the meaning. Speaking gives text,
        // audio, finished, as in Speaking("hi", true, false); Needs gives need, told, audio,
        // finished, as in Needs("ok?", None, true, false).
        if constexpr (std::is_same_v<T, state::Listening>)
          return call(name, quoted(v.heard) + ", " + quoted(v.interim));
        else if constexpr (std::is_same_v<T, state::Thinking>) return call(name, quoted(v.heard));
        else if constexpr (std::is_same_v<T, state::Speaking>)
          return call(name, quoted(v.text) + ", " + std::string(bool_text(v.audio)) + ", " +
                                std::string(bool_text(v.finished)));
        else if constexpr (std::is_same_v<T, state::Needs>)
          return call(name, quoted(v.need) + ", " + (v.told ? call("Some", quoted(*v.told)) : std::string("None")) +
                                ", " + std::string(bool_text(v.audio)) + ", " + std::string(bool_text(v.finished)));
        else if constexpr (std::is_same_v<T, state::Waiting>) return call(name, quoted(v.line));
        else return std::string(name);
      },
      s);
}

}  // namespace ulo_lib::turn
