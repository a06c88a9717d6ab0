/*
 * Converts the gate's records between JSON text and structs. Reading goes from a public reader
 * through the json library to the `read_json` overload for the type, which names each member and
 * then lets `finish` give the record or the error. Writing builds an ordered tree with the helpers
 * below and dumps it. The id read from an action is what `build_answer` later sends back, so both
 * directions must agree on the member names.
 */
#include "lib/core/gate_records.hpp"

#include "runtime/json.hpp"

namespace ulo_lib {

namespace json = ulo::json;

// Readers found by argument-dependent lookup from json::read<T>.
ulo::Result<PendingSend> read_json(const json::Value& v, json::Tag<PendingSend>) {
  PendingSend s;
  // The order of these calls must follow the struct, because a record may also come as an array
  // whose members are matched by position.
  return json::Record("PendingSend", v)
      .field("tool", s.tool, json::required)
      .field("target", s.target, json::required)
      .field("lang", s.lang)
      .field("text", s.text)
      .field("subject", s.subject)
      .field("editable", s.editable)
      .field("markdown", s.markdown)
      .finish(std::move(s));
}

ulo::Result<PendingAction> read_json(const json::Value& v, json::Tag<PendingAction>) {
  PendingAction a;
  // Only `line` is required, unlike a send's `tool` and `target`. {"line":"x"} reads well and
  // leaves the id empty, and `answer_gate` then sends nothing for it. As `line` is also last, the
  // array form cannot be shortened.
  return json::Record("PendingAction", v)
      .field("id", a.id)
      .field("tool", a.tool)
      .field("target", a.target)
      .field("lang", a.lang)
      .field("text", a.text)
      .field("subject", a.subject)
      .field("editable", a.editable)
      .field("markdown", a.markdown)
      .field("sends", a.sends)
      .field("line", a.line, json::required)
      .finish(std::move(a));
}

ulo::Result<Answered> read_json(const json::Value& v, json::Tag<Answered>) {
  Answered a;
  // Both members have defaults, so {} is a valid answer: no reply to show and no next action,
  // which makes the gate's callers clear what they hold.
  return json::Record("Answered", v).field("reply", a.reply).field("next", a.next).finish(std::move(a));
}

ulo::Result<DraftEdit> read_json(const json::Value& v, json::Tag<DraftEdit>) {
  DraftEdit e;
  return json::Record("DraftEdit", v)
      .field("index", e.index, json::required)
      .field("text", e.text, json::required)
      .field("subject", e.subject)
      .finish(std::move(e));
}

ulo::Result<DevFlag> read_json(const json::Value& v, json::Tag<DevFlag>) {
  DevFlag d;
  return json::Record("DevFlag", v).field("dev", d.dev, json::required).finish(std::move(d));
}

ulo::Result<PendingAction> read_pending_action(std::string_view doc) { return json::decode<PendingAction>(doc); }
ulo::Result<Answered> read_answered(std::string_view doc) { return json::decode<Answered>(doc); }
ulo::Result<DevFlag> read_dev_flag(std::string_view doc) { return json::decode<DevFlag>(doc); }
ulo::Result<std::vector<DraftEdit>> read_draft_edits(const nlohmann::json& value) {
  // An nlohmann object holds one value per name, so a member given twice is already merged here
  // and cannot be refused as it is in the tree form.
  return json::from_value<std::vector<DraftEdit>>(value);
}
ulo::Result<std::vector<DraftEdit>> read_draft_edits_tree(const json::Value& value) {
  return json::read<std::vector<DraftEdit>>(value);
}

namespace {
// The members a send and an action share, in the order both declare them.
template <class R>
void put_message(nlohmann::ordered_json& o, const R& r) {
  // The tree keeps insertion order, so the order of these calls is the order in the text.
  json::put(o, "tool", r.tool);
  json::put(o, "target", r.target);
  json::put(o, "lang", r.lang);
  json::put(o, "text", r.text);
  json::put(o, "subject", r.subject);
  json::put(o, "editable", r.editable);
  json::put(o, "markdown", r.markdown);
}
nlohmann::ordered_json send_object(const PendingSend& s) {
  auto o = json::object();
  put_message(o, s);
  return o;
}
nlohmann::ordered_json action_object(const PendingAction& a) {
  auto o = json::object();
  json::put_unless_empty(o, "id", a.id);
  put_message(o, a);
  auto sends = json::array();
  // An action without sends still writes the member, as an empty array.
  for (const auto& s : a.sends) sends.push_back(send_object(s));
  json::put(o, "sends", std::move(sends));
  json::put(o, "line", a.line);
  return o;
}
// Written like a generic object: members in ascending key order.
nlohmann::ordered_json edit_value(const DraftEdit& e) {
  auto o = json::object();
  json::put(o, "index", e.index);
  // An empty subject and one that was not given produce the same text: index 0, text "Hi" and
  // subject "" give {"index":0,"text":"Hi"}.
  json::put_unless_empty(o, "subject", e.subject);
  json::put(o, "text", e.text);
  return o;
}
}  // namespace

std::string write_pending_action(const PendingAction& a) { return json::dump(action_object(a)); }
std::string write_pending_send(const PendingSend& s) { return json::dump(send_object(s)); }

std::string pending_payload(const std::optional<PendingAction>& a) {
  auto o = json::object();
  if (a) json::put(o, "action", action_object(*a));
  return json::dump(o);
}

std::string dev_payload(const DevFlag& d) {
  auto o = json::object();
  json::put(o, "dev", d.dev);
  return json::dump(o);
}

std::string write_draft_edit(const DraftEdit& e) { return json::dump(edit_value(e)); }

std::string edit_body(const std::vector<DraftEdit>& edits) {
  auto o = json::object();
  json::put(o, "answer", std::string("edit"));
  auto list = json::array();
  // The index comes from the edit and not from its place in this list, so a single edit with index
  // 2 is sent as index 2.
  for (const auto& e : edits) list.push_back(edit_value(e));
  json::put(o, "edits", std::move(list));
  return json::dump(o);
}

std::string build_answer(bool send, std::string_view via, std::string_view id) {
  auto o = json::object();
  // Answers and edits are posted to the same address; this member tells them apart, as "send",
  // "cancel" or "edit".
  json::put(o, "answer", std::string(send ? "send" : "cancel"));
  json::put_unless_empty(o, "id", id);
  // Written even when empty, as for a click. With `send` true, via "key" and id "a1" the body is
  // {"answer":"send","id":"a1","via":"key"}.
  json::put(o, "via", std::string(via));
  return json::dump(o);
}

}  // namespace ulo_lib
