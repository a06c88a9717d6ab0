// The HTTP client's rules: plain functions of the request and of what the transfer saw.
#include "runtime/http_rules.hpp"

#include "runtime/ascii.hpp"
#include "runtime/encoding.hpp"

#include <fmt/format.h>

namespace ulo::http {
// Decides what a request may send and what its transfer amounts to, without doing any network
// work: the functions depend on their arguments alone and share no state. On the way out, the
// address is checked, the body kind is chosen by a fixed precedence, and the method plan and the
// default Content-Type follow from that choice. On the way back, the head is split into a status
// and headers, from which come the framed length and the final status. Those reach the last step
// in a TransferEnd, which becomes either the response or an error. Refusals and failed transfers
// share one error builder, so their texts begin alike and carry the same payload.
Error transport_error(std::string_view url, TransportFailure::Kind kind, std::string detail,
                      std::optional<std::uint16_t> status) {
  // The text is built before the next line moves `detail` into the payload; the other way round,
  // the message could lose its detail.
  auto text = fmt::format("error sending request for url ({}): {}", url, detail);
  return Error(std::move(text), TransportFailure{kind, std::move(detail), status});
}

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Line ends are taken off the back only, so a CR or LF at the front stays and stops the trimming
// there.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i], y = b[i];
    // Folds A to Z by hand, so the result does not depend on the locale; bytes outside ASCII must
    // match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// header_lines also uses this to quote a refused header name, which keeps the name's line breaks
// out of the error text. A '%' already in the name is left as it is.
std::string disposition_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::optional<Error> address_refusal(const Request& req) {
  const auto lower = enc::ascii_lower(std::string_view(req.url).substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return transport_error(req.url, TransportFailure::Other,
                           "relative URL without a base, or a scheme other than http or https");
  if (req.https_only && !lower.starts_with("https://"))
    return transport_error(req.url, TransportFailure::Other, "only https addresses are allowed");
  return std::nullopt;
}

std::string_view allowed_protocols(const Request& req) { return req.https_only ? "https" : "http,https"; }

std::string_view redirect_protocols(const Request& req) {
  return (req.redirect_https_only || req.https_only) ? "https" : "http,https";
}

// The order of the tests is the precedence: with both `json` and `form` set, the JSON is sent and
// the form ignored. body_bytes, method_plan and header_lines all ask here, so they agree on the
// body.
BodyKind body_kind(const Request& req) {
  if (req.body) return BodyKind::Raw;
  if (req.json) return BodyKind::Json;
  if (req.form) return BodyKind::Form;
  if (req.multipart) return BodyKind::Multipart;
  if (req.body_file) return BodyKind::File;
  if (req.body_stream) return BodyKind::Stream;
  return BodyKind::None;
}

std::optional<std::string> body_bytes(const Request& req) {
  switch (body_kind(req)) {
    case BodyKind::Raw:
      return *req.body;
    case BodyKind::Json:
      return *req.json;
    case BodyKind::Form:
      return enc::form_encode(*req.form);
    default:
      return std::nullopt;
  }
}

MethodPlan method_plan(const Request& req) {
  const std::string& m = req.method;
  // A space or line break in the method would split the request line, so this is tested before any
  // other plan. The comparisons below are case-sensitive: "get" becomes Custom.
  if (m.empty() || holds_line_break(m) || m.find(' ') != std::string::npos) return MethodPlan::Invalid;
  const bool sends_body = body_kind(req) != BodyKind::None;
  // A GET that carries a body falls through to Custom, so the method keeps its name while a body
  // is sent.
  if (m == "GET" && !sends_body) return MethodPlan::Get;
  if (m == "HEAD") return MethodPlan::Head;
  if (m == "POST") return sends_body ? MethodPlan::Post : MethodPlan::EmptyPost;
  return MethodPlan::Custom;
}

Result<std::vector<std::string>> header_lines(const Request& req) {
  std::vector<std::string> lines;
  bool has_content_type = false, has_expect = false, has_connection = false;
  for (const auto& hd : req.headers) {
    if (hd.name.empty() || holds_line_break(hd.name) || holds_line_break(hd.value) ||
        hd.name.find(':') != std::string::npos)
      return transport_error(req.url, TransportFailure::Other,
                             fmt::format("invalid header `{}`", disposition_escape(hd.name)));
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    if (iequals(hd.name, "Expect")) has_expect = true;
    if (iequals(hd.name, "Connection")) has_connection = true;
    // libcurl takes "Name:" with nothing after it as an order to drop that header, so an empty
    // value needs the semicolon form to be sent at all.
    lines.push_back(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (!has_expect) lines.emplace_back("Expect:");
  // Without libcurl's reading of Content-Length, the end of the connection ends the body.
  if (req.lenient_content_length && !has_connection) lines.emplace_back("Connection: close");
  if (has_content_type) return lines;
  switch (body_kind(req)) {
    case BodyKind::Json:
      lines.emplace_back("Content-Type: application/json");
      break;
    case BodyKind::Form:
      lines.emplace_back("Content-Type: application/x-www-form-urlencoded");
      break;
    case BodyKind::Raw:
    case BodyKind::File:
    case BodyKind::Stream:
      lines.emplace_back("Content-Type:");
      break;
    // Nothing is added for multipart, whose content type must name the boundary that separates the
    // parts.
    case BodyKind::Multipart:
      break;
    case BodyKind::None:
      if (method_plan(req) == MethodPlan::EmptyPost) lines.emplace_back("Content-Type:");
      break;
  }
  return lines;
}

StatusLine parse_status_line(std::string_view line) {
  StatusLine out;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return out;
  // For "HTTP/1.1 200 OK" `rest` is "200 OK", giving the code 200 and the reason "OK". Without a
  // second space the code runs to the end of the line and the reason stays empty.
  auto rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  auto code = trim_line(rest.substr(0, sp2));
  long c = 0;
  // A character that is not a digit sets 1000, which then sticks, and the `c < 1000` test keeps a
  // long run of digits from overflowing.
  for (char ch : code) c = (ch >= '0' && ch <= '9' && c < 1000) ? c * 10 + (ch - '0') : 1000;
  out.code = c;
  if (sp2 != std::string_view::npos) out.reason = std::string(trim_line(rest.substr(sp2 + 1)));
  return out;
}

std::optional<Header> parse_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return Header{std::string(trim_line(line.substr(0, colon))), std::string(trim_line(line.substr(colon + 1)))};
}

std::optional<std::uint64_t> head_framing_length(const std::vector<Header>& headers) {
  std::optional<std::string> value;
  for (const auto& h : headers) {
    if (iequals(h.name, "Transfer-Encoding")) return std::nullopt;
    if (!iequals(h.name, "Content-Length")) continue;
    // Repeats are compared as text, so "5" and "05" conflict and leave the body without a framed
    // length.
    if (value && *value != h.value) return std::nullopt;
    value = h.value;
  }
  if (!value) return std::nullopt;
  return framing_length(*value);
}

std::optional<std::uint16_t> final_status(long head_code, bool head_done, bool head_location, bool following) {
  if (!head_done) return std::nullopt;
  bool redirect = head_code == 301 || head_code == 302 || head_code == 303 || head_code == 307 || head_code == 308;
  if (following && redirect && head_location) return std::nullopt;
  return std::uint16_t(head_code);
}

Result<Response> transfer_result(const Request& req, const TransferEnd& end, Response resp) {
  // Tested before `ok`, so an error from the hook fails the call even when the transfer itself ran
  // to its end.
  if (end.hook_error)
    return transport_error(req.url, TransportFailure::Other, "the body's reader failed: " + *end.hook_error,
                           end.status_seen);
  // With 100 bytes framed and 60 received, the error reports 40 remaining. The size test also
  // keeps the unsigned subtraction from wrapping.
  if (end.ok && end.frame_length && resp.body.size() < *end.frame_length)
    return transport_error(
        req.url, TransportFailure::Other,
        fmt::format("transfer closed with {} bytes remaining to read", *end.frame_length - resp.body.size()),
        end.status_seen);
  if (!end.ok) {
    if (end.too_large)
      return transport_error(req.url, TransportFailure::TooLarge,
                             fmt::format("the response body is longer than {} bytes", req.max_body));
    // The body reader's own error says most; then the transfer's.
    return transport_error(req.url, end.kind, end.reader_error ? *end.reader_error : end.detail, end.status_seen);
  }
  resp.status = end.status;
  if (resp.reason.empty()) resp.reason = std::string(reason_phrase(resp.status));
  return resp;
}

}  // namespace ulo::http
