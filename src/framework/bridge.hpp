#pragma once
// The script the framework publishes in every page (window.__ULO__) and the page messages it
// sends. Internal to the framework; the contract for page authors is web-bridge-contract.md.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulo::fw {

// The init script with the window's nonce built in.
std::string bridge_script(std::string_view nonce);

// One message from a page.
struct BridgeMessage {
  std::string nonce;
  std::string kind;  // "invoke", "listen", "unlisten"
  std::string name;  // command or event
  nlohmann::json args = nlohmann::json::object();
  bool raw = false;
  std::uint64_t id = 0;  // listen / unlisten
};
std::optional<BridgeMessage> parse_bridge_message(std::string_view body);

// The reply texts the page script reads.
std::string reply_ok(const nlohmann::json& value);
std::string reply_err(const nlohmann::json& value);

// One event delivery as a script statement (the payload travels as a JSON string literal and is
// parsed in the page, so no payload can ever be read as code).
std::string emit_statement(std::string_view event, std::string_view payload_json);

// Event names a page may listen for: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

}  // namespace ulo::fw
