/*
 * Builds the text of a TypeScript module that describes the native commands and events to the
 * page. A fixed head declares the shared types, then one member is written per command and one per
 * event, in the order of the lists given. Small switch functions turn the native kinds into
 * TypeScript type names, and the text is returned without being written anywhere. The type names
 * they return must be TypeScript built-ins, declared in the head or imported there from
 * './records'.
 */
#include "lib/shell/page_maps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ulo_lib {

namespace {

// The three numeric kinds all become "number", so the page's type check cannot tell an unsigned or
// whole number from any other; a negative value still type-checks.
std::string_view arg_ts(ArgKind k) {
  switch (k) {
    case ArgKind::text: return "string";
    case ArgKind::number:
    case ArgKind::unsigned_int:
    case ArgKind::integer: return "number";
    case ArgKind::flag: return "boolean";
    case ArgKind::optional_text: return "string | null";
    case ArgKind::page: return "Page";
    case ArgKind::action: return "HotkeyAction";
    case ArgKind::areas: return "NativeArea[]";
    case ArgKind::draft_edits: return "DraftEdit[]";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler with
  // switch warnings on can point out a kind added without its type.
  return "unknown";
}

std::string_view returns_ts(Returns r) {
  switch (r) {
    case Returns::null: return "null";
    case Returns::optional_text: return "string | null";
    case Returns::hotkey_rows: return "HotkeyRow[]";
    case Returns::mic_list: return "MicList";
    case Returns::unsigned_int: return "number";
    case Returns::flag: return "boolean";
  }
  return "unknown";
}

std::string_view field_ts(event::FieldKind k) {
  switch (k) {
    case event::FieldKind::text: return "string";
    case event::FieldKind::number: return "number";
    case event::FieldKind::flag: return "boolean";
    case event::FieldKind::optional_text: return "string | null";
  }
  return "unknown";
}

// Shapes other than object have a fixed type, and their field list is not read. An object is
// spelled out from its fields: a text "a" and a flag "b" give "{ a: string; b: boolean }".
std::string payload_ts(const event::EventDef& e) {
  switch (e.shape) {
    case event::Shape::null: return "null";
    case event::Shape::any: return "unknown";
    case event::Shape::line_records: return "LineRecord[]";
    case event::Shape::pending: return "{ action?: PendingAction }";
    case event::Shape::object: break;
  }
  std::vector<std::string> members;
  // Entries with an empty key add no member. If none is left, the type becomes Record<string,
  // never>, an object without keys.
  for (const auto& f : e.fields)
    if (!f.key.empty()) members.push_back(fmt::format("{}: {}", f.key, field_ts(f.kind)));
  return members.empty() ? "Record<string, never>" : fmt::format("{{ {} }}", fmt::join(members, "; "));
}

}  // namespace

std::string page_maps_ts(const std::vector<Command>& commands, std::span<const event::EventDef> events) {
  // These declarations are written by hand, not derived from the native enums and structs, so a
  // new page view, hotkey action or row field has to be added here too.
  std::string out =
      "// Written by the build (tools/page-maps) from the native command table and event list: edit those,\n"
      "// not this file. The page's bridge types its calls and listeners with these maps.\n"
      "import type { DraftEdit, LineRecord, PendingAction } from './records';\n"
      "\n"
      "export type Page = 'connect' | 'live';\n"
      "export type HotkeyAction = 'listen' | 'history' | 'dictate' | 'record' | 'meeting' | 'normal';\n"
      "export interface NativeArea {\n  x: number;\n  y: number;\n  w: number;\n  h: number;\n}\n"
      "export interface HotkeyRow {\n  action: string;\n  label: string;\n  text: string;\n  default: string;\n"
      "  custom: boolean;\n  error: string | null;\n}\n"
      "export interface MicList {\n  chosen: string | null;\n  inputs: { id: string; label: string }[];\n}\n"
      "\n"
      "/** Each command's arguments (by key) and answer. */\n"
      "export interface Commands {\n";
  for (const auto& c : commands) {
    // A missing optional text reads as none, so its key may be left out.
    std::vector<std::string> args;
    for (const auto& a : c.args)
      args.push_back(fmt::format("{}{}: {}", a.key, a.kind == ArgKind::optional_text ? "?" : "", arg_ts(a.kind)));
    // Doubled braces print as single ones. A command "x" with one page argument "p" and a null
    // answer gives "x: { args: { p: Page }; answer: null };". The name is not quoted, so it must
    // be a valid TypeScript property name.
    out += fmt::format("  {}: {{ args: {}; answer: {} }};\n", c.name,
                       args.empty() ? std::string("Record<string, never>") : fmt::format("{{ {} }}", fmt::join(args, "; ")),
                       returns_ts(c.returns));
  }
  out +=
      "}\n"
      "export type CommandName = keyof Commands;\n"
      "\n"
      "/** Each event's payload. */\n"
      "export interface Events {\n";
  // Event names are quoted, so they may hold characters that a bare property name cannot, such as
  // a hyphen.
  for (const auto& e : events) out += fmt::format("  '{}': {};\n", e.name, payload_ts(e));
  out +=
      "}\n"
      "export type EventName = keyof Events;\n";
  return out;
}

std::string page_maps_ts() { return page_maps_ts(command_table(), event::defs); }

}  // namespace ulo_lib
