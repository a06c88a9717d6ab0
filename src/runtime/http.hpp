#pragma once
// HTTP client on libcurl. Each call makes its own client with its own time-outs. TLS is verified
// against the system's certificate store; the proxy variables of the environment are honoured
// (libcurl's rules). Tests add a CA of their own through `Request::extra_ca_pem`, never through
// the environment.
//
//   http::Request req{.method = "GET", .url = base + "/pending"};
//   req.headers.push_back({"Authorization", "Bearer " + token});
//   req.timeout = 15s;
//   auto r = co_await http::send(req);          // Result<Response>, does not block a worker
//   if (!r) log(r.error());                     // no answer: "error sending request for url (...): ..."
//   r->status, r->status_text() == "204 No Content", r->body
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo::http {

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body: text, bytes, or a file streamed from disk.
struct Part {
  std::string name;                           // form field name
  std::optional<std::string> filename;        // set for file parts; CR, LF and '"' are escaped on the wire
  std::string content_type;                   // empty: none sent for text parts, application/octet-stream for files
  std::string data;                           // the bytes, unless `file` is set
  std::optional<std::filesystem::path> file;  // streamed from this file
};

// A body of known length produced piece by piece while the request goes out: it is declared with
// Content-Length (never chunked) and never held whole in memory.
struct BodyStream {
  std::uint64_t length = 0;
  // Puts up to `size` bytes at `buf` and gives how many; 0 only once `length` bytes are out. An
  // error stops the request (a failure without an answer, carrying the error's text).
  std::function<Result<std::size_t>(char* buf, std::size_t size)> read;
  // Back to the first byte, for a followed redirect that sends the body again; empty or false
  // when it cannot (the request then fails).
  std::function<bool()> rewind;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Body: at most one of these is used, in this order of preference.
  std::optional<std::string> body;                                       // raw bytes (set Content-Type yourself)
  std::optional<std::string> json;                                       // sent with Content-Type: application/json
  std::optional<std::vector<std::pair<std::string, std::string>>> form;  // application/x-www-form-urlencoded
  std::optional<std::vector<Part>> multipart;                            // multipart/form-data
  std::optional<std::filesystem::path> body_file;                        // raw body streamed from a file
  std::optional<BodyStream> body_stream;             // raw body from a reader (set Content-Type yourself)
  std::chrono::milliseconds timeout{15000};          // the whole call
  std::chrono::milliseconds connect_timeout{10000};  // connecting alone
  bool follow_redirects = false;                     // true: at most 10 in a row, http(s) only; the
                                                     // Authorization header only to the first origin
  bool redirect_https_only = false;                  // with follow_redirects: never to plain http
  bool https_only = false;                           // refuse plain http, on redirects too
  std::optional<std::string> extra_ca_pem;           // also trust this CA (tests)
  bool use_proxy = true;                             // false: connect directly whatever the environment says
  std::optional<std::string> proxy;                  // send through this proxy instead of the environment's
  std::size_t max_body = 64 * 1024 * 1024;           // a longer answer fails
  // Each piece of the final answer's body as it arrives, with that answer's status and headers;
  // called on the thread that runs the call, after the piece joined `Response::body`. A followed
  // redirect's body is never given.
  std::function<void(std::uint16_t status, const std::vector<Header>& headers, std::string_view piece)> on_body;
  // Content-Length is not left to libcurl, which fails the call on a value it cannot read and
  // silently cuts the body at the first number of one like "1 2". The call asks for the
  // connection's close after the answer ("Connection: close") and reads until then; a single
  // Content-Length of digits only still frames the body as HTTP says (a body cut short is a
  // failure, bytes past it are not the answer's). Any other value, or differing values: the body
  // is what the peer sends. None of these fails the call.
  bool lenient_content_length = false;
};

// The body length a "Content-Length" value frames, as HTTP/1.1 reads it: digits only, fitting 64
// bits; none otherwise.
std::optional<std::uint64_t> framing_length(std::string_view value);

struct Response {
  std::uint16_t status = 0;
  std::string reason;  // the reason phrase the server sent, or the standard one when it sent none
  std::vector<Header> headers;
  std::string body;
  // The number and its standard reason phrase, whatever the server sent: "204 No Content";
  // "299 <unknown status code>" for a number without one.
  std::string status_text() const;
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Why a call failed without an answer; rides on the error as its payload. The error's own text
// names the address and the cause: "error sending request for url (http://127.0.0.1:1/x):
// Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server".
// Connect: no connection (refused, unresolvable host); Timeout: `timeout` or `connect_timeout`
// ran out; Tls: handshake or certificate check failed; TooLarge: the body passed `max_body`;
// Other: anything else (cut connection, malformed answer, bad address, too many redirects,
// unreadable body file, a header value holding CR or LF).
struct TransportFailure {
  enum Kind { Connect, Timeout, Tls, TooLarge, Other } kind = Other;
  std::string detail;
  // The final answer's status when its head had arrived before the failure (its body was cut
  // short or too slow); none when no answer had begun.
  std::optional<std::uint16_t> status;
};

// Blocks the calling thread (use from blocking jobs and plain threads).
Result<Response> send_blocking(const Request& req);
// Runs the call on the blocking pool; awaiting it never blocks a worker thread.
rt::Task<Result<Response>> send(Request req);

// The standard reason phrase of a status ("No Content" for 204); empty when unknown.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace ulo::http
