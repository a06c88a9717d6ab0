/*
 * Reads the server address from the environment at each call, with a built-in fallback, and
 * derives its HTTP form by text replacement.
 */
#include "runtime/server_url.hpp"

#include <cstdlib>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo {

std::string server_ws_url() {
  const char* v = std::getenv("TOLVEX_SERVER");
  if (!v || !ulo::enc::is_valid_utf8(v)) return std::string(kDefaultServer);
  return v;
}

std::string http_form_of(std::string_view ws_address) {
  std::string s(ws_address);
  if (auto i = s.find("wss://"); i != std::string::npos) s.replace(i, 6, "https://");
  if (auto i = s.find("ws://"); i != std::string::npos) s.replace(i, 5, "http://");
  return s;
}

std::string server_base_url() { return http_form_of(server_ws_url()); }

}  // namespace ulo
