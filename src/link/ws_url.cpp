/*
 * Splits a ws or wss address into the pieces a dial needs, refusing it at the first rule it
 * breaks: syntax, scheme, host, then port. ws_check_url runs the same parser and drops the pieces,
 * so an address it accepts also parses for the dial.
 */
#include "link/ws_url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "link/ws.hpp"

namespace ulo_lib::link {

namespace urls = boost::urls;
using ulo::Error;
using ulo::Result;

Result<WsTarget> parse_ws_target(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return Error(fmt::format("not a valid address: {}", u.error().message()));
  WsTarget t;
  auto scheme = u->scheme_id();
  if (scheme == urls::scheme::ws) t.tls = false;
  else if (scheme == urls::scheme::wss) t.tls = true;
  else return Error(fmt::format("the scheme \"{}\" is not ws or wss", std::string(u->scheme())));
  if (!u->has_authority() || u->encoded_host().empty()) return Error("the address has no host");
  switch (u->host_type()) {
    case urls::host_type::ipv4:
      t.host = u->host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u->host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      t.host = u->host_name();
      break;
    default:
      return Error("the address's host is not usable");
  }
  if (u->has_port()) {
    // A bare colon after the host counts as a port that is present but empty; it is refused, as is
    // port 0.
    if (u->port().empty() || u->port_number() == 0)
      return Error(fmt::format("the port \"{}\" is not valid", std::string(u->port())));
    t.port = std::string(u->port());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  // Keeps the brackets and an explicit port, unlike host: [::1]:9000 stays whole here, while host
  // is ::1 and port is 9000.
  t.host_header = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

Result<void> ws_check_url(std::string_view url) {
  auto t = parse_ws_target(url);
  if (!t) return t.error();
  return {};
}

}  // namespace ulo_lib::link
