/*
 * Checks, without a server, the rules around an HTTP call: which addresses may go out, which body
 * is sent, how the method and header lines are put to curl, how an answer's head is read, and what
 * a finished transfer turns into. The tests fill a request or a small struct, pass it to a free
 * function and compare the result with a table row. Failures are read through the TransportFailure
 * payload inside the Error. No state is shared between tests, though the body test builds on one
 * request step by step.
 */
#include <gtest/gtest.h>

#include "runtime/http.hpp"
#include "runtime/http_rules.hpp"

using namespace ulo;
using http::BodyKind;
using http::MethodPlan;

namespace {

// The default address is a full http one, so tests about bodies, methods and headers need not name
// any.
http::Request request(std::string method, std::string url = "http://127.0.0.1/x") {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Gives a marker text when the error holds no TransportFailure, so a wrong error type shows up as
// a failed comparison and not as a null dereference.
std::string detail(const Error& e) {
  auto* f = e.find<http::TransportFailure>();
  return f ? f->detail : "<no failure payload>";
}

}  // namespace

TEST(HttpRules, OnlyFullHttpAddressesGoOut) {
  struct Case {
    std::string url;
    bool https_only;
    // nullopt means the address is accepted; otherwise this is the exact detail text.
    std::optional<std::string> refusal;
  };
  const std::string relative = "relative URL without a base, or a scheme other than http or https";
  const std::vector<Case> cases = {
      {"http://h/x", false, std::nullopt},
      {"HTTPS://h/x", false, std::nullopt},
      {"HtTp://h", false, std::nullopt},
      {"example", false, relative},
      {"/pending", false, relative},
      {"ftp://h/x", false, relative},
      {"", false, relative},
      {"http://h/x", true, "only https addresses are allowed"},
      {"https://h/x", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = request("GET", c.url);
    r.https_only = c.https_only;
    auto refused = http::address_refusal(r);
    // Must be an ASSERT: past it, a refusal on one side implies one on the other, so *c.refusal
    // below has a value.
    ASSERT_EQ(refused.has_value(), c.refusal.has_value()) << c.url;
    if (!refused) continue;
    EXPECT_EQ(detail(*refused), *c.refusal) << c.url;
    // The message wraps the detail with the address as the caller wrote it: "example" gives "error
    // sending request for url (example): relative URL ...".
    EXPECT_EQ(refused->message(), "error sending request for url (" + c.url + "): " + *c.refusal);
    EXPECT_EQ(refused->find<http::TransportFailure>()->kind, http::TransportFailure::Other);
  }
}

TEST(HttpRules, SchemesFirstAndAfterRedirects) {
  struct Case {
    bool https_only, redirect_https_only;
    std::string_view first, after;
  };
  // https_only narrows both lists, and redirect_https_only narrows just the one used after a
  // redirect. The third row shows that leaving redirect_https_only off does not loosen https_only
  // again.
  for (const auto& c : std::vector<Case>{{false, false, "http,https", "http,https"},
                                         {false, true, "http,https", "https"},
                                         {true, false, "https", "https"},
                                         {true, true, "https", "https"}}) {
    auto r = request("GET");
    r.https_only = c.https_only;
    r.redirect_https_only = c.redirect_https_only;
    EXPECT_EQ(http::allowed_protocols(r), c.first);
    EXPECT_EQ(http::redirect_protocols(r), c.after);
  }
}

// Bodies are added from the lowest rank to the highest and never cleared, so each step proves that
// the new field outranks those already set. The resulting rank is raw, json, form, multipart,
// file, stream. Setting them in the opposite order would leave the kind at Raw throughout and
// prove nothing.
TEST(HttpRules, FirstBodySetIsTheOneSent) {
  auto r = request("POST");
  EXPECT_EQ(http::body_kind(r), BodyKind::None);
  EXPECT_FALSE(http::body_bytes(r));
  r.body_stream = http::BodyStream{.length = 1};
  EXPECT_EQ(http::body_kind(r), BodyKind::Stream);
  r.body_file = "/tmp/x";
  EXPECT_EQ(http::body_kind(r), BodyKind::File);
  r.multipart = std::vector<http::Part>{};
  EXPECT_EQ(http::body_kind(r), BodyKind::Multipart);
  // The form, json and raw kinds yield ready bytes; a multipart body yields none here, just like a
  // request without a body.
  EXPECT_FALSE(http::body_bytes(r));
  r.form = std::vector<std::pair<std::string, std::string>>{{"a b", "c&d"}, {"e", ""}};
  EXPECT_EQ(http::body_kind(r), BodyKind::Form);
  // Form encoding turns the blank into "+" and the "&" inside a value into %26, so it can't be
  // taken for a separator. An empty value keeps its "=".
  EXPECT_EQ(http::body_bytes(r), "a+b=c%26d&e=");
  r.json = R"({"k":1})";
  EXPECT_EQ(http::body_kind(r), BodyKind::Json);
  EXPECT_EQ(http::body_bytes(r), R"({"k":1})");
  r.body = "raw";
  EXPECT_EQ(http::body_kind(r), BodyKind::Raw);
  EXPECT_EQ(http::body_bytes(r), "raw");
}

TEST(HttpRules, HowTheMethodIsSaid) {
  struct Case {
    std::string method;
    bool body;
    MethodPlan plan;
  };
  // A GET with a body becomes Custom, while HEAD stays Head either way and POST splits on whether
  // there is a body. Names match by exact case, so "get" is Custom. An empty name, or one with a
  // blank or line break, is Invalid; otherwise "GET\r\nX: y" would put a second line into the
  // request.
  const std::vector<Case> cases = {
      {"GET", false, MethodPlan::Get},        {"GET", true, MethodPlan::Custom},
      {"HEAD", false, MethodPlan::Head},      {"HEAD", true, MethodPlan::Head},
      {"POST", false, MethodPlan::EmptyPost}, {"POST", true, MethodPlan::Post},
      {"PUT", true, MethodPlan::Custom},      {"DELETE", false, MethodPlan::Custom},
      {"get", false, MethodPlan::Custom},     {"", false, MethodPlan::Invalid},
      {"GE T", false, MethodPlan::Invalid},   {"GET\r\nX: y", false, MethodPlan::Invalid},
      {"POST\n", true, MethodPlan::Invalid},
  };
  for (const auto& c : cases) {
    auto r = request(c.method);
    if (c.body) r.json = "{}";
    EXPECT_EQ(http::method_plan(r), c.plan) << c.method << " body=" << c.body;
  }
}

// In curl's header list "Name: value" sends a header, "Name;" sends one with an empty value, and
// "Name:" with nothing after it removes a header curl would add by itself. The expected lists hold
// all three forms.
TEST(HttpRules, HeaderLinesInCurlsForm) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string name;
    http::Request req;
    Lines lines;
  };
  // Takes the request by value and returns the changed copy, so a table row can be built in one
  // expression.
  auto with = [](http::Request r, auto&& change) {
    change(r);
    return r;
  };
  // curl labels a POST body as a urlencoded form unless told otherwise, so bodies of unknown type,
  // and the empty POST, carry a bare "Content-Type:" to stop that. Multipart must not get this
  // line, because curl's own type carries the boundary the server needs to split the body.
  const std::vector<Case> cases = {
      {"plain get", request("GET"), {"Expect:"}},
      {"caller's headers first, in order, empty value as Name;",
       with(request("GET"),
            [](auto& r) {
              r.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
            }),
       {"Authorization: Bearer t", "X-Empty;", "Expect:"}},
      {"the caller's Expect stands",
       with(request("GET"),
            [](auto& r) {
              // The name is lower case on purpose: the check for a caller's own header ignores
              // case, so no second "Expect:" line follows.
              r.headers = {{"expect", "100-continue"}};
            }),
       {"expect: 100-continue"}},
      {"lenient length asks for the close",
       with(request("GET"), [](auto& r) { r.lenient_content_length = true; }),
       {"Expect:", "Connection: close"}},
      {"the caller's Connection stands",
       with(request("GET"),
            [](auto& r) {
              // The caller's Connection replaces the "Connection: close" that the lenient reading
              // would otherwise add.
              r.lenient_content_length = true;
              r.headers = {{"Connection", "keep-alive"}};
            }),
       {"Connection: keep-alive", "Expect:"}},
      {"json names its type",
       with(request("POST"), [](auto& r) { r.json = "{}"; }),
       {"Expect:", "Content-Type: application/json"}},
      {"form names its type",
       with(request("POST"),
            [](auto& r) {
              r.form = std::vector<std::pair<std::string, std::string>>{{"a", "b"}};
            }),
       {"Expect:", "Content-Type: application/x-www-form-urlencoded"}},
      {"raw body is not labelled a form",
       with(request("PUT"), [](auto& r) { r.body = "x"; }),
       {"Expect:", "Content-Type:"}},
      {"file body unlabelled",
       with(request("PUT"), [](auto& r) { r.body_file = "/tmp/x"; }),
       {"Expect:", "Content-Type:"}},
      {"stream body unlabelled",
       with(request("POST"), [](auto& r) { r.body_stream = http::BodyStream{}; }),
       {"Expect:", "Content-Type:"}},
      {"multipart keeps curl's own type",
       with(request("POST"), [](auto& r) { r.multipart = std::vector<http::Part>{}; }),
       {"Expect:"}},
      {"empty post unlabelled", request("POST"), {"Expect:", "Content-Type:"}},
      {"empty put says nothing", request("PUT"), {"Expect:"}},
      {"the caller's type wins",
       with(request("POST"),
            [](auto& r) {
              r.json = "{}";
              r.headers = {{"content-type", "text/plain"}};
            }),
       {"content-type: text/plain", "Expect:"}},
  };
  for (const auto& c : cases) {
    auto lines = http::header_lines(c.req);
    ASSERT_TRUE(lines) << c.name << ": " << lines.error().chain();
    // Compares the whole list, so a changed order or an extra line fails too.
    EXPECT_EQ(*lines, c.lines) << c.name;
  }
}

TEST(HttpRules, HeadersThatWouldSplitTheLineAreRefused) {
  struct Case {
    http::Header header;
    std::string detail;
  };
  // A name is refused when it is empty or holds a colon or line break, and a value when it holds a
  // line break, even at its very end. The text names the header but not its value, with quotes, CR
  // and LF written as %22, %0D and %0A, so the message stays on one line.
  const std::vector<Case> cases = {
      {{"", "v"}, "invalid header ``"},
      {{"X-A:b", "v"}, "invalid header `X-A:b`"},
      {{"X-A\r\nX-B", "v"}, "invalid header `X-A%0D%0AX-B`"},
      {{"X-\"Q\":", "v"}, "invalid header `X-%22Q%22:`"},
      {{"X-A", "v\r\nInjected: 1"}, "invalid header `X-A`"},
      {{"X-A", "v\n"}, "invalid header `X-A`"},
  };
  for (const auto& c : cases) {
    auto r = request("GET");
    // A good header stands in front, which shows that one bad header fails the whole list and is
    // the one named.
    r.headers = {{"Ok", "1"}, c.header};
    auto lines = http::header_lines(r);
    ASSERT_FALSE(lines) << c.detail;
    EXPECT_EQ(detail(lines.error()), c.detail);
  }
  EXPECT_EQ(http::disposition_escape("a\"b\r\nc"), "a%22b%0D%0Ac");
}

TEST(HttpRules, ReadingAnAnswersHead) {
  struct StatusCase {
    std::string_view line;
    long code;
    std::string reason;
  };
  // A code that isn't three digits reads as 1000, with the reason still taken, and a line without
  // a code reads as 0. The reason loses the blanks at its end but keeps those inside, as in "Fine
  // Enough".
  for (const auto& c : std::vector<StatusCase>{{"HTTP/1.1 200 OK\r\n", 200, "OK"},
                                               {"HTTP/1.1 204\r\n", 204, ""},
                                               {"HTTP/1.1 299 Fine  Enough \r\n", 299, "Fine  Enough"},
                                               {"HTTP/1.1 2x0 Odd\r\n", 1000, "Odd"},
                                               {"HTTP/1.1 12345 Long\r\n", 1000, "Long"},
                                               {"HTTP/1.1\r\n", 0, ""}}) {
    auto s = http::parse_status_line(c.line);
    EXPECT_EQ(s.code, c.code) << c.line;
    EXPECT_EQ(s.reason, c.reason) << c.line;
  }
  auto h = http::parse_header_line("X-Trace :  t1 \r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "X-Trace");
  EXPECT_EQ(h->value, "t1");
  EXPECT_FALSE(http::parse_header_line(": no name\r\n"));
  EXPECT_FALSE(http::parse_header_line("no colon\r\n"));

  using Hs = std::vector<http::Header>;
  struct FrameCase {
    Hs headers;
    std::optional<std::uint64_t> length;
  };
  // A length counts only if it surely frames the body. Equal repeats count as one; differing
  // values, non-digits, a Transfer-Encoding beside it, or a number beyond 64 bits give none. The
  // largest 64-bit value is 18446744073709551615, below the twenty nines used here.
  for (const auto& c :
       std::vector<FrameCase>{{{{"Content-Length", "5"}}, 5},
                              {{{"content-length", "5"}, {"Content-Length", "5"}}, 5},
                              {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
                              {{{"Content-Length", "1 2"}}, std::nullopt},
                              {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
                              {{{"Content-Length", "99999999999999999999"}}, std::nullopt},
                              {{}, std::nullopt}})
    EXPECT_EQ(http::head_framing_length(c.headers), c.length) << (c.headers.empty() ? "" : c.headers[0].value);

  struct FinalCase {
    long code;
    bool done, location, following;
    std::optional<std::uint16_t> status;
  };
  // A status is final only once done is set. While following, a 302 or 308 with a location is a
  // step on the way and gives none, but a 302 without a location has nowhere to go and is final,
  // and so is a 304 even with one.
  for (const auto& c : std::vector<FinalCase>{{200, false, false, false, std::nullopt},
                                              {200, true, false, false, 200},
                                              {302, true, true, false, 302},
                                              {302, true, true, true, std::nullopt},
                                              {302, true, false, true, 302},
                                              {308, true, true, true, std::nullopt},
                                              {304, true, true, true, 304}})
    EXPECT_EQ(http::final_status(c.code, c.done, c.location, c.following), c.status) << c.code;
}

TEST(HttpRules, WhatAFinishedTransferGivesBack) {
  auto req = request("GET");
  req.max_body = 10;
  http::Response resp;
  // Three bytes, against which the frame lengths below are measured.
  resp.body = "abc";
  using K = http::TransportFailure::Kind;
  struct Case {
    std::string name;
    http::TransferEnd end;
    std::optional<K> kind;  // none: the answer
    std::string detail;
    // The status expected in the failure; rows that end in an answer are checked against
    // end.status instead.
    std::optional<std::uint16_t> status;
  };
  // Rows set several causes at once to fix their rank: the hook's error beats too_large, too_large
  // beats the reader's error, and that beats the transfer's own detail. A transfer that ended ok
  // still fails when the body is shorter than its frame: 5 - 3 leaves the 2 bytes named in the
  // text. A failure passes on status_seen, except for TooLarge, which drops it.
  const std::vector<Case> cases = {
      {"answer", {.ok = true, .status = 204}, std::nullopt, "", std::nullopt},
      {"hook error comes first",
       {.ok = false, .kind = K::Timeout, .too_large = true, .hook_error = "boom", .status_seen = 200},
       K::Other,
       "the body's reader failed: boom",
       200},
      {"framed body cut short",
       {.ok = true, .frame_length = 5, .status_seen = 200, .status = 200},
       K::Other,
       "transfer closed with 2 bytes remaining to read",
       200},
      {"framed body whole", {.ok = true, .frame_length = 3, .status = 200}, std::nullopt, "", std::nullopt},
      {"too large has no status",
       {.ok = false, .kind = K::Other, .too_large = true, .reader_error = "r", .status_seen = 200},
       K::TooLarge,
       "the response body is longer than 10 bytes",
       std::nullopt},
      {"the reader's error before the transfer's",
       {.ok = false, .kind = K::Other, .detail = "curl", .reader_error = "disk gone"},
       K::Other,
       "disk gone",
       std::nullopt},
      {"the transfer's own",
       {.ok = false, .kind = K::Connect, .detail = "refused", .status_seen = 503},
       K::Connect,
       "refused",
       503},
  };
  for (const auto& c : cases) {
    auto r = http::transfer_result(req, c.end, resp);
    // An empty kind stands for success, so this keeps the two branches below in step with the
    // table and makes *c.kind valid in the second.
    ASSERT_EQ(bool(r), !c.kind) << c.name;
    if (r) {
      EXPECT_EQ(r->status, c.end.status) << c.name;
      EXPECT_EQ(r->body, "abc");
      continue;
    }
    auto* f = r.error().find<http::TransportFailure>();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->kind, *c.kind) << c.name;
    EXPECT_EQ(f->detail, c.detail) << c.name;
    EXPECT_EQ(f->status, c.status) << c.name;
  }
  // Where the server sent no reason phrase, the standard one; a sent one is kept.
  auto plain = http::transfer_result(req, {.ok = true, .status = 204}, resp);
  EXPECT_EQ(plain->reason, "No Content");
  resp.reason = "Nothing Here";
  EXPECT_EQ(http::transfer_result(req, {.ok = true, .status = 204}, resp)->reason, "Nothing Here");
}
