#pragma once
// The Tolvex server's address. TOLVEX_SERVER holds its WebSocket form ("wss://host" or, for
// local servers, "ws://127.0.0.1:port"); HTTP calls use the HTTP form of the same text. Both are
// read anew at every call.
//
//   server_ws_url()    // TOLVEX_SERVER unchanged (an empty value stays empty); the built-in
//                      // default when unset or not valid UTF-8. Links and the watch socket.
//   server_base_url()  // the same with the first "wss://" turned into "https://", then the
//                      // first "ws://" into "http://"; nothing else changes (no trimming, a
//                      // trailing '/' stays). Every HTTP caller: base + "/pending".
#include <string>
#include <string_view>

namespace ulo {

// The built-in server address.
inline constexpr std::string_view kDefaultServer = "wss://api.tolvex.app";

std::string server_ws_url();
std::string server_base_url();
// The HTTP form of a WebSocket address text (the rule of server_base_url).
std::string http_form_of(std::string_view ws_address);

}  // namespace ulo
