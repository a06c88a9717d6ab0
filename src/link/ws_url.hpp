#pragma once
// The parts of a ws:// or wss:// address that a dial needs.
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace ulo_lib::link {

struct WsTarget {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
  bool host_is_ip = false;
};

// The error names what is wrong with the address (scheme, host or port).
ulo::Result<WsTarget> parse_ws_target(std::string_view url);

}  // namespace ulo_lib::link
