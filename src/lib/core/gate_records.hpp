#pragma once
// The action gate's records: what the server's pending-action endpoint and the page exchange,
// read strictly and written exactly.
//
// Readers take a JSON document (an HTTP body) or an already parsed value (a command argument) and
// give the record or an error whose text is the reader's message, for example
//   "missing field `line`", "duplicate field `id`", "invalid type: null, expected a string",
//   "invalid length 9, expected struct PendingAction with 10 elements".
// A record may come as an object (unknown members ignored) or as an array of its members in
// declared order (members with a default may be left off the end).
//
// Writers give compact JSON with the members in the record's order; optional members are left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace ulo::json {
class Value;  // runtime/json.hpp
}

namespace ulo_lib {

// One message of an action.
struct PendingSend {
  std::string tool;    // required
  std::string target;  // required
  std::string lang;
  std::string text;
  std::string subject;
  bool editable = false;
  bool markdown = false;
  bool operator==(const PendingSend&) const = default;
};

// An action that waits at the gate for the user's yes or no.
struct PendingAction {
  std::string id;
  std::string tool;
  std::string target;
  std::string lang;  // ends with '?' when uncertain
  std::string text;
  std::string subject;
  bool editable = false;
  bool markdown = false;
  std::vector<PendingSend> sends;
  std::string line;  // required
  bool operator==(const PendingAction&) const = default;
};

// The server's 200 answer to an answer or an edit.
struct Answered {
  std::string reply;
  std::optional<PendingAction> next;  // null and missing both read as none
  bool operator==(const Answered&) const = default;
};

// One edited entry of the confirmation box.
struct DraftEdit {
  std::uint64_t index = 0;  // required
  std::string text;         // required
  std::string subject;
  bool operator==(const DraftEdit&) const = default;
};

// The developer-mode switch.
struct DevFlag {
  bool dev = false;  // required
  bool operator==(const DevFlag&) const = default;
};

// Readers of a whole document (exactly one JSON value, then only white space).
ulo::Result<PendingAction> read_pending_action(std::string_view doc);
ulo::Result<Answered> read_answered(std::string_view doc);
ulo::Result<DevFlag> read_dev_flag(std::string_view doc);
// The `edits` argument of `gate_edit`: a list whose elements are objects or arrays.
ulo::Result<std::vector<DraftEdit>> read_draft_edits(const nlohmann::json& value);
// The same from the strict reader's tree, where a DraftEdit naming a member twice is refused
// ("duplicate field `text`"); positions only when the tree has them.
ulo::Result<std::vector<DraftEdit>> read_draft_edits_tree(const ulo::json::Value& value);

// Writers (compact JSON text).
// {"id"?,"tool","target","lang","text","subject","editable","markdown","sends":[...],"line"};
// "id" left out when empty.
std::string write_pending_action(const PendingAction& a);
// {"tool","target","lang","text","subject","editable","markdown"}
std::string write_pending_send(const PendingSend& s);
// The "ulo:pending" payload: {"action":{...}} or {} when none waits.
std::string pending_payload(const std::optional<PendingAction>& a);
// The "ulo:dev" payload: {"dev":bool}.
std::string dev_payload(const DevFlag& d);
// One edit as the server's edit request carries it, keys ascending: {"index","subject"?,"text"};
// "subject" left out when empty.
std::string write_draft_edit(const DraftEdit& e);
// The edit request's body: {"answer":"edit","edits":[...]}.
std::string edit_body(const std::vector<DraftEdit>& edits);
// The answer request's body: {"answer":"send"|"cancel","id"?,"via"}; "id" left out when empty.
std::string build_answer(bool send, std::string_view via, std::string_view id);

}  // namespace ulo_lib
