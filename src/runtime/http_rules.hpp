#pragma once
// The HTTP client's rules, apart from libcurl: which addresses go out, the header lines a request
// sends, which body it carries and how its method is said, how an answer's head is read, and what
// a finished transfer gives back. `send_blocking` only carries them out.
//
//   if (auto refused = http::address_refusal(req)) return *refused;
//   auto lines = http::header_lines(req);        // Result<vector<string>>, in curl's form
//   switch (http::method_plan(req)) ...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/http.hpp"

namespace ulo::http {

// The error of a call that got no answer: "error sending request for url ({url}): {detail}",
// with the TransportFailure payload.
Error transport_error(std::string_view url, TransportFailure::Kind kind, std::string detail,
                      std::optional<std::uint16_t> status = std::nullopt);

// ASCII case-insensitive equality (header names).
bool iequals(std::string_view a, std::string_view b);
// True when the text holds CR or LF, which would end a header line.
bool holds_line_break(std::string_view s);
// Without the spaces and tabs around it and the line end after it.
std::string_view trim_line(std::string_view s);

// A name inside a quoted Content-Disposition parameter: CR, LF and '"' would end the value or the
// header line, so they are percent-escaped as browsers do.
std::string disposition_escape(std::string_view s);

// Why the request's address does not go out; none when it does. Only full http and https
// addresses are sent (libcurl would guess a scheme for a bare name and look it up), and only
// https ones under `https_only`.
std::optional<Error> address_refusal(const Request& req);

// The schemes the call may use, in libcurl's list form: at first, and after a followed redirect.
std::string_view allowed_protocols(const Request& req);
std::string_view redirect_protocols(const Request& req);

// The body a request carries: the first of raw bytes, JSON, form, multipart, file and stream
// that is set.
enum class BodyKind { None, Raw, Json, Form, Multipart, File, Stream };
BodyKind body_kind(const Request& req);
// The bytes of a body held whole (raw, JSON, the form encoded); none for the other kinds.
std::optional<std::string> body_bytes(const Request& req);

// How the method is said to libcurl: a GET without a body, a HEAD, a POST (an empty one still
// says "Content-Length: 0"), any other by name; Invalid when it is empty or holds a space, CR or
// LF.
enum class MethodPlan { Get, Head, Post, EmptyPost, Custom, Invalid };
MethodPlan method_plan(const Request& req);

// Every header line the request sends, in libcurl's form ("Name: value"; "Name;" for an empty
// value; "Name:" to keep one of libcurl's own out): the caller's headers in order, then
// "Expect:" (no 100-continue pause) unless the caller set Expect, "Connection: close" for a
// lenient Content-Length unless the caller set Connection, then the body's Content-Type when the
// caller set none (JSON and form name theirs; a raw, file, stream or empty POST body sends none
// rather than libcurl's form label). A name that is empty or holds ':', CR or LF, or a value
// with CR or LF, would split the header line: refused.
Result<std::vector<std::string>> header_lines(const Request& req);

// A status line's number (1000 for one that is not a number below 1000) and reason phrase.
struct StatusLine {
  long code = 0;
  std::string reason;
};
StatusLine parse_status_line(std::string_view line);
// A header line's name and value, trimmed; none for a line without a name.
std::optional<Header> parse_header_line(std::string_view line);

// The length that frames the answer's body: one Content-Length value (repeats of the same text
// count once) of digits only, and no Transfer-Encoding, which would frame it instead.
std::optional<std::uint64_t> head_framing_length(const std::vector<Header>& headers);

// The status of the answer whose head had arrived; none before a head ended, and none for a
// redirect with a Location while redirects are followed (a final answer has not come yet).
std::optional<std::uint16_t> final_status(long head_code, bool head_done, bool head_location, bool following);

// How a transfer ended, as the I/O side saw it.
struct TransferEnd {
  bool ok = false;  // it ran to its end, or stopped itself once the framed body was in
  TransportFailure::Kind kind = TransportFailure::Other;  // when not ok
  std::string detail;                                     // the transfer's own text of its failure
  bool too_large = false;                                 // the body passed `max_body`
  std::optional<std::string> reader_error;                // the body stream's reader failed with this
  std::optional<std::string> hook_error;                  // the caller's `on_body` threw this
  std::optional<std::uint64_t> frame_length;              // a lenient call's framed body length
  std::optional<std::uint16_t> status_seen;               // final_status at the end
  std::uint16_t status = 0;                               // the final answer's status, when ok
};
// The call's outcome: the answer (its reason phrase the standard one where the server sent
// none), or the failure, first of: the body hook's error, a framed body cut short, a body past
// `max_body`, the body reader's error, the transfer's own.
Result<Response> transfer_result(const Request& req, const TransferEnd& end, Response resp);

}  // namespace ulo::http
