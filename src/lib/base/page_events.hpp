#pragma once
// The page contract: every "ulo:" event that the native side sends to the pages, with the writer
// of its payload. Emitters name events only from here (`event::line`), so that a name the page
// does not listen to cannot be sent; the page's typed event map (web/src/native.gen.ts) is written
// from `defs`, so the page's listeners follow this list.
//
//   app.emit(event::line, payload::text("Signed in"));
//
// | event             | payload                                  | writer                                |
// |-------------------|------------------------------------------|---------------------------------------|
// | "ulo:state"       | {"state":"idle"}                         | payload::state                        |
// | "ulo:line"        | {"text":"..."}                           | payload::text                         |
// | "ulo:mode"        | {"mode":"record"}                        | payload::mode                         |
// | "ulo:panel"       | {"kind":"reply","text":"..."}            | payload::signal                       |
// | "ulo:draft"       | {"text":"..."}                           | payload::text                         |
// | "ulo:audio"       | {"gen":7,"data":"..."}                   | payload::audio_chunk                  |
// | "ulo:audio-stop"  | {"gen":7}                                | payload::generation                   |
// | "ulo:audio-end"   | {"gen":7}                                | payload::generation                   |
// | "ulo:mic"         | {"data":"...","rate":48000}              | payload::mic_chunk                    |
// | "ulo:mics"        | null                                     | payload::null                         |
// | "ulo:task"        | {"running":true,"line":"..."}            | payload::task                         |
// | "ulo:lines"       | [...] (the server's line records)        | payload::lines                        |
// | "ulo:cursor"      | {"inside":true}                          | payload::inside                       |
// | "ulo:size"        | {"size":54}                              | payload::size                         |
// | "ulo:compact"     | {"on":true}                              | payload::compact                      |
// | "ulo:typed"       | null (the page reads none)               | payload::null                         |
// | "ulo:pending"     | {"action":{...}} or {}                   | pending_payload (core/gate_records)   |
// | "ulo:dev"         | {"dev":true}                             | dev_payload (core/gate_records)       |
//
// The gate's records keep their writers beside their types in lib/core/gate_records.hpp.
#include <array>
#include <string>
#include <string_view>

#include "lib/base/payloads.hpp"

namespace ulo_lib::event {

inline constexpr std::string_view state = "ulo:state";
inline constexpr std::string_view line = "ulo:line";
inline constexpr std::string_view mode = "ulo:mode";
inline constexpr std::string_view panel = "ulo:panel";
inline constexpr std::string_view draft = "ulo:draft";
inline constexpr std::string_view audio = "ulo:audio";
inline constexpr std::string_view audio_stop = "ulo:audio-stop";
inline constexpr std::string_view audio_end = "ulo:audio-end";
inline constexpr std::string_view mic = "ulo:mic";
inline constexpr std::string_view mics = "ulo:mics";
inline constexpr std::string_view task = "ulo:task";
inline constexpr std::string_view lines = "ulo:lines";
inline constexpr std::string_view cursor = "ulo:cursor";
inline constexpr std::string_view size = "ulo:size";
inline constexpr std::string_view compact = "ulo:compact";
inline constexpr std::string_view typed = "ulo:typed";
inline constexpr std::string_view pending = "ulo:pending";
inline constexpr std::string_view dev = "ulo:dev";

// Every event above, for checks that the page listens to each.
inline constexpr std::string_view all[] = {state, line, mode,  panel,  draft, audio,   audio_stop, audio_end, mic,
                                           mics,  task, lines, cursor, size,  compact, typed,      pending,   dev};

// What a payload holds, for the page's event map.
enum class FieldKind { text, number, flag, optional_text };
struct PayloadField {
  std::string_view key;
  FieldKind kind = FieldKind::text;
};
// An object of up to two fields, or one of the whole shapes that the page reads as they are.
// Scoped enumerators are always named with `Shape::`, so `pending` beside the event's name is no
// real shadow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Shape { object, null, any, line_records, pending };
#pragma GCC diagnostic pop
struct EventDef {
  std::string_view name;
  Shape shape = Shape::object;
  std::array<PayloadField, 2> fields{};  // unused ones have an empty key
};

// Every event with its payload, in the order of `all`.
inline constexpr EventDef defs[] = {
    {state, Shape::object, {{{"state", FieldKind::text}}}},
    {line, Shape::object, {{{"text", FieldKind::text}}}},
    {mode, Shape::object, {{{"mode", FieldKind::text}}}},
    {panel, Shape::object, {{{"kind", FieldKind::text}, {"text", FieldKind::text}}}},
    {draft, Shape::object, {{{"text", FieldKind::text}}}},
    {audio, Shape::object, {{{"gen", FieldKind::number}, {"data", FieldKind::text}}}},
    {audio_stop, Shape::object, {{{"gen", FieldKind::number}}}},
    {audio_end, Shape::object, {{{"gen", FieldKind::number}}}},
    {mic, Shape::object, {{{"data", FieldKind::text}, {"rate", FieldKind::number}}}},
    {mics, Shape::null, {}},
    {task, Shape::object, {{{"running", FieldKind::flag}, {"line", FieldKind::optional_text}}}},
    {lines, Shape::line_records, {}},
    {cursor, Shape::object, {{{"inside", FieldKind::flag}}}},
    {size, Shape::object, {{{"size", FieldKind::number}}}},
    {compact, Shape::object, {{{"on", FieldKind::flag}}}},
    {typed, Shape::any, {}},
    {pending, Shape::pending, {}},
    {dev, Shape::object, {{{"dev", FieldKind::flag}}}},
};
static_assert(
    [] {
      if (std::size(defs) != std::size(all)) return false;
      for (std::size_t i = 0; i < std::size(all); ++i)
        if (defs[i].name != all[i]) return false;
      return true;
    }(),
    "every event has its payload, in the order of all");

}  // namespace ulo_lib::event

namespace ulo_lib {

// One window event as a value, for code that decides what the page gets apart from sending it
// (the link events' route): `name` is one of `event::`, `payload` written by its `payload::` writer.
struct PageEvent {
  std::string_view name;
  std::string payload;
  bool operator==(const PageEvent&) const = default;
};

}  // namespace ulo_lib
