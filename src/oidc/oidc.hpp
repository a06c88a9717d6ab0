#pragma once
// Talking to the Drel account's OpenID Connect provider: the two settings that name it, discovery,
// the token request with its refusal, the claim reader, and the building blocks of the browser
// sign-in (PKCE, state, the authorization address, the loopback listener and its two answers).
//
// Nothing here keeps state between calls: every call reads the settings anew and makes its own
// HTTP client. Nothing here logs; callers decide what a failure means. This header pulls in no
// Asio or socket headers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"

namespace ulo_lib::oidc {

// ---------------------------------------------------------------------------------------------
// Settings

// The issuer address: ZITADEL_ISSUER when set (even when empty), else the build's default.
std::string issuer_url();
// This program's public client id: ZITADEL_ULO_CLIENT_ID when set (even when empty), else the
// build's default.
std::string client_id();
// The product site's signed-in page (an https address whose path is "/signed-in"); a build setting.
std::string signed_in_page();

// ---------------------------------------------------------------------------------------------
// Records

struct Discovery {
  std::string issuer;  // must name the configured issuer (trailing "/" aside)
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::string> revocation_endpoint;
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_in = 0;
  bool operator==(const TokenResponse&) const = default;
};

// Strict readers: a missing required member fails with "missing field `x`", a repeated one with
// "duplicate field `x`", a wrong JSON type names "struct Discovery" / "struct TokenResponse";
// `expires_in` takes only a non-negative integer that fits in 64 bits; null reads as none.
ulo::Result<Discovery> read_discovery(std::string_view json);
ulo::Result<TokenResponse> read_token_response(std::string_view json);

// The payload of the error a token endpoint's refusal (400 or 401) gives. `text` is
// "{status} {phrase}: {body}"; the error itself displays as "token endpoint refused: {text}".
// Callers tell a refusal from every other failure with `error.find<TokenRefused>()`.
struct TokenRefused {
  std::string text;
};
// True when the error (or any cause in its chain) is a token endpoint's refusal.
bool is_token_refused(const ulo::Error& e);

// ---------------------------------------------------------------------------------------------
// Requests

// Every call to the identity provider and every address it names: https only, except to a
// loopback host (127.0.0.0/8, ::1, "localhost"), which is also never sent through a proxy; a
// redirect is followed only to https. The error names the address.
ulo::Result<void> check_provider_address(std::string_view url);
bool is_loopback_address(std::string_view url);
// Puts those rules on a request to the provider: refused when its address breaks them; no
// proxy for a loopback host; redirects only to https.
ulo::Result<void> apply_provider_rules(ulo::http::Request& req);

// GET "{issuer without trailing slashes}/.well-known/openid-configuration", 15 s for the whole
// call; a 4xx/5xx answer or a body that does not read as Discovery is an error, and so is a
// document whose `issuer` is not the configured one or that names an endpoint breaking the rules
// above.
ulo::rt::Task<ulo::Result<Discovery>> discover(std::string issuer);

// An ordered form, sent as application/x-www-form-urlencoded.
using Form = std::vector<std::pair<std::string, std::string>>;

// POST the form to the token endpoint, 15 s for the whole call. 400 and 401 fail with a
// TokenRefused; 2xx reads the body as TokenResponse; every other status (another 4xx such as 408,
// 429 or a misrouted 404, 5xx, 1xx, an unfollowed 3xx) fails with
// "token endpoint answered {status} {phrase}: {body}", which is a passing failure, not a refusal.
ulo::rt::Task<ulo::Result<TokenResponse>> token_request(std::string token_endpoint, Form form);

// The forms the program sends.
Form authorization_code_form(const std::string& client_id, const std::string& redirect_uri, const std::string& code,
                             const std::string& code_verifier);
Form refresh_form(const std::string& client_id, const std::string& refresh_token);

// One claim of a JSON Web Token's payload, when it is a string. Never fails: a token without a
// dot, a payload that is not strict URL-safe base64 (trailing "=" is tolerated), invalid JSON, a
// missing member or one of another type all give none. The signature is not checked: the token
// came straight from the token endpoint over TLS.
std::optional<std::string> jwt_claim(std::string_view token, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Browser sign-in building blocks

struct PkcePair {
  std::string verifier;   // 64 characters: base64url (no padding) of three random UUIDs
  std::string challenge;  // 43 characters: base64url (no padding) of SHA-256(verifier); method S256
};
PkcePair pkce_pair();
// The challenge for a verifier (S256).
std::string pkce_challenge(std::string_view verifier);
// A new version-4 UUID in its 36-character lower-case text form.
std::string new_state();

// The authorization address: the endpoint (an absolute address; any query it has is kept) with
// client_id, response_type=code, redirect_uri, scope, code_challenge, code_challenge_method=S256
// and state appended, form-urlencoded. Fails when the endpoint is not an absolute address.
ulo::Result<std::string> authorize_url(std::string_view authorization_endpoint, std::string_view client_id,
                                       std::string_view redirect_uri, std::string_view scope,
                                       std::string_view code_challenge, std::string_view state);

// The provider's end-session page: the endpoint with client_id, post_logout_redirect_uri and, when
// given, id_token_hint appended, form-urlencoded. Fails when the endpoint is not an address.
ulo::Result<std::string> end_session_url(std::string_view end_session_endpoint, std::string_view client_id,
                                         std::string_view post_logout_redirect_uri,
                                         const std::optional<std::string>& id_token);
// "{issuer without trailing slashes}/ui/v2/login/logout/done"
std::string post_logout_redirect(std::string_view issuer);

// What the browser's request to the listener says.
struct CallbackCode {
  std::string code;
  std::string state;
  bool operator==(const CallbackCode&) const = default;
};
struct CallbackError {
  std::string error;  // the provider's error code ("access_denied", ...)
  bool operator==(const CallbackError&) const = default;
};
using CallbackRequest = std::variant<CallbackCode, CallbackError>;

// Parses the first line of the browser's request ("GET /callback?code=..&state=.. HTTP/1.1").
// Failure messages: "an empty request", "a request with no path", "unexpected method \"POST\"",
// the address parser's message, "no state in the callback", "no code in the callback".
ulo::Result<CallbackRequest> parse_callback_request(std::string_view first_line);

// The first line of what a connection sent: up to the first LF (a CR before it dropped), the
// whole text when there is none; invalid UTF-8 becomes U+FFFD.
std::string first_line_of(std::string_view bytes);

// The failure page (155 bytes) and the two answers.
std::string_view failure_page();
std::string browser_answer(const std::optional<std::string>& location);

// Whether a request line is this sign-in's own callback: a target, on any path, whose query's
// "state" (its last value) is `state`, byte for byte. Only the browser that the provider sent
// back knows the state; any other local process can reach the port too.
bool is_own_callback(std::string_view first_line, std::string_view state);
// The answer to every other request that reaches the listener: a plain 404.
std::string_view not_found_answer();

// What one look at a connection that the listener is waiting on gave: nothing to read (or not
// yet), bytes, the peer's close, or a read error.
enum class PendingRead { nothing, bytes, closed, failed };
// What then becomes of the connection. A connection that said nothing before it closed, failed or
// ran out of time is dropped (browsers open speculative connections); one that said something is
// done once it sent a whole first line or `max_request` bytes, or closed, failed or ran out of
// time. A refused one (answered 404, read only so the answer is not reset) is dropped once it
// closes, fails or its linger ends. `received` is all it has sent, this read's bytes included.
enum class PendingVerdict { keep, drop, done };
PendingVerdict judge_pending(bool refused, PendingRead read, std::string_view received, std::size_t max_request,
                             bool past_deadline);

// ---------------------------------------------------------------------------------------------
// The loopback listener (127.0.0.1, a port the system chooses, path "/callback")

// One accepted browser connection; closed when dropped.
class LoopbackConnection {
public:
  LoopbackConnection() = default;
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  LoopbackConnection(LoopbackConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LoopbackConnection& operator=(LoopbackConnection&& o) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  ~LoopbackConnection();
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

// Why waiting for the browser ended without a request. Stopped: the waiting task's stop signal
// (the program is ending).
struct WaitFailure {
  enum Kind { Timeout, Callback, Stopped } kind = Callback;
};

// The request the browser made: its connection (still open, to be answered) and its first line.
struct BrowserRequest {
  LoopbackConnection connection;
  std::string first_line;
};

// Bounds of one wait for the browser. Each connection's request is read with its own bound in
// time and size; a connection that closes or stays silent is dropped and the wait goes on until
// the deadline (browsers open speculative connections).
struct WaitBounds {
  std::chrono::seconds deadline{300};             // runtime clock (pausable in tests)
  std::chrono::milliseconds read_timeout{10000};  // real time, per connection
  std::size_t max_request = 4096;                 // bytes read of one request
};

class LoopbackListener {
public:
  // Binds 127.0.0.1 port 0. Failure: the system's error, or "could not resolve to any address".
  static ulo::Result<LoopbackListener> bind();
  LoopbackListener() = default;
  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/callback"
  std::string redirect_uri() const;

  // Waits for the first connection that sends a request. With a state, only this sign-in's own
  // callback (`is_own_callback`) ends the wait: every other request gets `not_found_answer` and
  // the wait goes on until the deadline or the task's stop signal. Errors carry a WaitFailure
  // payload: Timeout when the deadline passed, Stopped at the stop, Callback when accepting
  // failed. The listener is closed when this returns,
  // whatever the outcome: no later connection is accepted.
  ulo::rt::Task<ulo::Result<BrowserRequest>> wait_for_request(WaitBounds bounds = {},
                                                              std::optional<std::string> state = std::nullopt);

  void close();

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Writes one answer (302 to the location, or the failure page), shuts the sending side down and
// closes the connection. Never fails; writing has its own time bound. A location holding CR or LF
// is never written as a header: the failure page goes out instead.
ulo::rt::Task<void> answer_browser(LoopbackConnection connection, std::optional<std::string> location);

}  // namespace ulo_lib::oidc
