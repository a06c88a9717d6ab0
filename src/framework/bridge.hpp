#pragma once
// The script the framework publishes in every page (window.__ULO__) and the page messages it
// sends. Internal to the framework; the contract for page authors is web-bridge-contract.md.
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace ulo::fw {

// The init script with the window's nonce built in.
std::string bridge_script(std::string_view nonce);

// One message from a page.
struct BridgeMessage {
  std::string nonce;
  std::string kind;  // "invoke", "listen", "unlisten"
  std::string name;  // command or event
  nlohmann::json args = nlohmann::json::object();
  // The same arguments as the strict reader read them: repeated members kept, no positions (a
  // complaint about an argument is about the argument, not about where it stood in the message).
  ulo::json::Value args_tree = ulo::json::Value::object({});
  bool raw = false;
  std::uint64_t id = 0;  // listen / unlisten
};
// Read with the strict reader (UTF-8, nesting capped at 128, no repeated member in the message's
// own object); fails with the reader's complaint, or when "n", "k" or "c" is missing or no string.
ulo::Result<BridgeMessage> parse_bridge_message(std::string_view body);

// The command call of an "invoke" message from the window `label` showing `page_url`.
Invocation invocation_of(BridgeMessage&& m, std::string label, std::string page_url,
                         std::unique_ptr<Responder> responder);

// The reply texts the page script reads.
std::string reply_ok(const nlohmann::ordered_json& value);  // members in the value's order
std::string reply_err(const nlohmann::json& value);

// One event delivery as a script statement (the payload travels as a JSON string literal and is
// parsed in the page, so no payload can ever be read as code).
std::string emit_statement(std::string_view event, std::string_view payload_json);

// Event names a page may listen for: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

}  // namespace ulo::fw
