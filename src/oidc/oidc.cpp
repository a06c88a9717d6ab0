// Settings, records, requests and the pure building blocks of the browser sign-in.
#include "oidc/oidc.hpp"

#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "runtime/ascii.hpp"
#include "runtime/encoding.hpp"
#include "runtime/http.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

#ifndef ULO_DEFAULT_ISSUER
// A build can define its own value for these three. The issuer and the client id can also be
// replaced at run time through the environment, the signed-in page cannot.
#define ULO_DEFAULT_ISSUER "https://login.drel.example.org"
#endif
#ifndef ULO_DEFAULT_CLIENT_ID
#define ULO_DEFAULT_CLIENT_ID "000000000000000000"
#endif
#ifndef ULO_SIGNED_IN_PAGE
#define ULO_SIGNED_IN_PAGE "https://tolvex.example.org/signed-in"
#endif

namespace ulo_lib::oidc {

using ulo::Error;
using ulo::Result;
namespace json = ulo::json;
namespace enc = ulo::enc;
namespace http = ulo::http;

namespace {

// A variable that is set counts even when empty; one that is not valid UTF-8 counts as unset.
std::string setting(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var)) {
    if (ulo::enc::is_valid_utf8(v)) return v;
  }
  return fallback;
}

// Lets an issuer written with and without a final slash compare equal, and keeps a path appended
// to it from starting with a double slash. A string of slashes alone becomes empty.
std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string issuer_url() { return setting("ZITADEL_ISSUER", ULO_DEFAULT_ISSUER); }
std::string client_id() { return setting("ZITADEL_ULO_CLIENT_ID", ULO_DEFAULT_CLIENT_ID); }
std::string signed_in_page() { return ULO_SIGNED_IN_PAGE; }

// ---------------------------------------------------------------------------------------------
// Records

Result<Discovery> read_json(const json::Value& v, json::Tag<Discovery>) {
  Discovery d;
  return json::Record("Discovery", v)
      .field("issuer", d.issuer, json::required)
      .field("authorization_endpoint", d.authorization_endpoint, json::required)
      .field("token_endpoint", d.token_endpoint, json::required)
      .field("end_session_endpoint", d.end_session_endpoint)
      .field("revocation_endpoint", d.revocation_endpoint)
      .finish(std::move(d));
}

Result<TokenResponse> read_json(const json::Value& v, json::Tag<TokenResponse>) {
  TokenResponse t;
  // Only the access token and its lifetime are required: an answer without a refresh or id token
  // still reads, so callers must test those two before use.
  return json::Record("TokenResponse", v)
      .field("access_token", t.access_token, json::required)
      .field("refresh_token", t.refresh_token)
      .field("id_token", t.id_token)
      .field("expires_in", t.expires_in, json::required)
      .finish(std::move(t));
}

Result<Discovery> read_discovery(std::string_view text) { return json::decode<Discovery>(text); }
Result<TokenResponse> read_token_response(std::string_view text) { return json::decode<TokenResponse>(text); }

// Tells a grant the provider turned down from a failure worth retrying. It looks for the
// TokenRefused that token_request attaches on 400 and 401, not at the message, so the wording can
// change freely.
bool is_token_refused(const Error& e) { return e.find<TokenRefused>() != nullptr; }

// ---------------------------------------------------------------------------------------------
// Requests

bool is_loopback_address(std::string_view url) {
  // Parsed only to refuse malformed addresses; the decision below rests on the text itself.
  auto u = enc::parse_url(url);
  if (!u) return false;
  // The host as written (the parser's host is not trusted for this: it reads the front of
  // "127.0.0.1.example.org" as an address). No user part is taken.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash. With none of them find_first_of
  // gives npos, and substr then keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string h;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    h = std::string(authority.substr(1, close - 1));
  } else {
    // Cuts the port and folds case, so LOCALHOST:8080 is compared as localhost.
    h = enc::ascii_lower(authority.substr(0, authority.find(':')));
  }
  // Only the short spelling ::1 matches. A longer spelling of the same IPv6 address goes on to the
  // decimal check and is refused there, because its first part is not made of one to three digits.
  if (h == "localhost" || h == "::1") return true;
  // An IPv4 literal in 127.0.0.0/8: four decimal parts, the first 127.
  int parts = 0;
  std::size_t at = 0;
  while (at <= h.size()) {
    std::size_t dot = h.find('.', at);
    if (dot == std::string::npos) dot = h.size();
    std::string_view part(h.data() + at, dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // The checks above leave one to three digits, so stoi can neither throw nor overflow.
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// The rule for every address that carries a code or a token: https anywhere, plain http only to
// this machine. discover applies it to the addresses it is given, and apply_provider_rules to each
// request before it is sent.
Result<void> check_provider_address(std::string_view url) {
  auto u = enc::parse_url(url);
  if (!u) return u.error().context("an identity-provider address");
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && is_loopback_address(url)) return {};
  return Error(fmt::format("the identity-provider address {} is not https", json::debug_quoted(url)));
}

// Call this after req.url is set and before the request is sent, since both the check and the
// proxy choice read the address. On an error the request is left unchanged and must not go out.
Result<void> apply_provider_rules(http::Request& req) {
  if (auto ok = check_provider_address(req.url); !ok) return ok.error();
  // A proxy would see loopback traffic (and the tokens in it): loopback goes direct.
  if (is_loopback_address(req.url)) req.use_proxy = false;
  req.redirect_https_only = true;
  return {};
}

ulo::rt::Task<Result<Discovery>> discover(std::string issuer) {
  const std::string url = trim_trailing_slashes(issuer) + "/.well-known/openid-configuration";
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  req.follow_redirects = true;
  if (auto ok = apply_provider_rules(req); !ok)
    co_return ok.error().context(fmt::format("discovering the Drel account at {}", url));
  auto call = http::send(std::move(req));
  auto r = co_await call;
  if (!r) co_return r.error().context(fmt::format("discovering the Drel account at {}", url));
  // Only 400 to 599 fail by status. Any other answer is judged by whether its body reads as a
  // discovery document.
  if (r->status >= 400 && r->status <= 599)
    co_return Error(fmt::format("discovering the Drel account at {}: the provider answered {}", url, r->status_text()));
  auto d = read_discovery(r->body);
  if (!d) co_return d.error().context(fmt::format("reading the discovery document of {}", url));
  // The document must be the configured provider's own, and every address in it must keep the
  // rules: a tampered document would otherwise send the code or the tokens elsewhere.
  if (trim_trailing_slashes(d->issuer) != trim_trailing_slashes(issuer))
    co_return Error(fmt::format("the discovery document of {} names the issuer {} instead of {}", url,
                                json::debug_quoted(d->issuer), json::debug_quoted(issuer)));
  // These pointers look into d, so d may be moved out only after the loop. The two optional
  // endpoints join the list only when the document names them.
  std::vector<const std::string*> named = {&d->authorization_endpoint, &d->token_endpoint};
  if (d->end_session_endpoint) named.push_back(&*d->end_session_endpoint);
  if (d->revocation_endpoint) named.push_back(&*d->revocation_endpoint);
  for (const std::string* address : named)
    if (auto ok = check_provider_address(*address); !ok)
      co_return ok.error().context(fmt::format("reading the discovery document of {}", url));
  co_return std::move(*d);
}

// Sends a form from authorization_code_form or refresh_form and sorts the outcome three ways:
// tokens on a 2xx, an error carrying TokenRefused when the grant is turned down, and a plain error
// for the rest, transport failures included.
ulo::rt::Task<Result<TokenResponse>> token_request(std::string token_endpoint, Form form) {
  http::Request req;
  req.method = "POST";
  req.url = token_endpoint;
  req.form = std::move(form);
  req.timeout = std::chrono::seconds(15);
  if (auto ok = apply_provider_rules(req); !ok) co_return ok.error().context("sending the token request");
  auto call = http::send(std::move(req));
  auto r = co_await call;
  if (!r) co_return r.error().context("sending the token request");
  const auto status = r->status;
  // Only 400 and 401 say that this grant is no good; anything else (a rate limit, a time-out,
  // a misrouted path, a server fault) passes and is worth trying again.
  if (status == 400 || status == 401) {
    // The body comes from the network, so it is made valid UTF-8 before it enters an error. The
    // text is copied into the shown message first and moved into TokenRefused after that; the
    // order matters.
    std::string text = fmt::format("{}: {}", r->status_text(), ulo::enc::valid_utf8(r->body));
    std::string shown = "token endpoint refused: " + text;
    co_return Error(std::move(shown), TokenRefused{std::move(text)});
  }
  if (status >= 200 && status <= 299) {
    auto t = read_token_response(r->body);
    if (!t) co_return t.error().context("reading the token endpoint's answer");
    co_return std::move(*t);
  }
  co_return Error(fmt::format("token endpoint answered {}: {}", r->status_text(), ulo::enc::valid_utf8(r->body)));
}

// redirect_uri must be the same text that authorize_url sent, and code_verifier the one whose
// challenge went with it, or the provider refuses the code.
Form authorization_code_form(const std::string& client_id, const std::string& redirect_uri, const std::string& code,
                             const std::string& code_verifier) {
  return {{"grant_type", "authorization_code"},
          {"client_id", client_id},
          {"redirect_uri", redirect_uri},
          {"code", code},
          {"code_verifier", code_verifier}};
}

Form refresh_form(const std::string& client_id, const std::string& refresh_token) {
  return {{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", refresh_token}};
}

// Reads one string claim from a token's payload, the part between the first and second dots. The
// signature is not looked at, so the result is a reading of the token and not a check of it. A
// malformed token, a missing claim and a claim that is not a string all give nullopt.
std::optional<std::string> jwt_claim(std::string_view token, std::string_view name) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view seg = token.substr(dot + 1);
  // A token with a single dot is accepted too: everything after that dot is then the payload.
  if (auto next = seg.find('.'); next != std::string_view::npos) seg = seg.substr(0, next);
  while (!seg.empty() && seg.back() == '=') seg.remove_suffix(1);
  auto bytes = enc::base64url_decode(seg);
  if (!bytes) return std::nullopt;
  // A payload that is not UTF-8 is not JSON: the reader refuses it.
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A repeated member: the last one counts, as in a map.
  const json::Value* found = nullptr;
  // The type is tested after the loop, so a last member that is not a string hides an earlier one
  // that is.
  for (const auto& m : doc->members())
    if (m.key == name) found = &m.value;
  if (!found || !found->is_string()) return std::nullopt;
  return found->as_string();
}

// ---------------------------------------------------------------------------------------------
// Browser sign-in building blocks

std::string pkce_challenge(std::string_view verifier) {
  // The hash is taken over the encoded verifier text, not over the random bytes behind it, because
  // the provider hashes the text it receives. This is the S256 method that authorize_url names;
  // change both together.
  auto digest = enc::sha256(verifier);
  return enc::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PkcePair pkce_pair() {
  // Three UUIDs of 16 bytes make 48 bytes, which base64url turns into exactly 64 characters
  // without padding. PKCE allows a verifier of 43 to 128.
  std::string raw = enc::uuid_v4_bytes() + enc::uuid_v4_bytes() + enc::uuid_v4_bytes();
  PkcePair p;
  p.verifier = enc::base64url_encode(raw);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string new_state() { return enc::uuid_v4(); }

Result<std::string> authorize_url(std::string_view authorization_endpoint, std::string_view client_id,
                                  std::string_view redirect_uri, std::string_view scope,
                                  std::string_view code_challenge, std::string_view state) {
  auto parsed = enc::parse_url(authorization_endpoint);
  if (!parsed) return parsed.error().context("building the authorization address");
  // The parse above only refuses a malformed endpoint; the parameters are added to the endpoint as
  // it was given.
  return enc::append_query(authorization_endpoint, {{"client_id", std::string(client_id)},
                                                    {"response_type", "code"},
                                                    {"redirect_uri", std::string(redirect_uri)},
                                                    {"scope", std::string(scope)},
                                                    {"code_challenge", std::string(code_challenge)},
                                                    {"code_challenge_method", "S256"},
                                                    {"state", std::string(state)}});
}

Result<std::string> end_session_url(std::string_view end_session_endpoint, std::string_view client_id,
                                    std::string_view post_logout_redirect_uri,
                                    const std::optional<std::string>& id_token) {
  auto parsed = enc::parse_url(end_session_endpoint);
  if (!parsed) return parsed.error().context("building the end-session address");
  enc::Pairs pairs{{"client_id", std::string(client_id)},
                   {"post_logout_redirect_uri", std::string(post_logout_redirect_uri)}};
  // The hint is left out altogether when there is no id token, instead of being sent empty.
  if (id_token) pairs.emplace_back("id_token_hint", *id_token);
  return enc::append_query(end_session_endpoint, pairs);
}

std::string post_logout_redirect(std::string_view issuer) {
  return trim_trailing_slashes(issuer) + "/ui/v2/login/logout/done";
}

namespace {

// Unlike std::isspace, this does not depend on the locale and is defined for negative chars, which
// bytes beyond ASCII can be. A carriage return counts as space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// Turns the browser's request line into a code with its state, or into the provider's error. The
// state is handed back and not compared here; is_own_callback does the comparing. Words after the
// path, such as the HTTP version, are ignored.
Result<CallbackRequest> parse_callback_request(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.empty()) return Error("an empty request");
  if (words.size() == 1) return Error("a request with no path");
  if (words[0] != "GET") return Error(fmt::format("unexpected method {}", json::debug_quoted(words[0])));

  // The request line holds only a path and query, so a fixed origin is put in front to make an
  // address the parser takes.
  const std::string address = "http://127.0.0.1" + std::string(words[1]);
  auto url = enc::parse_url(address);
  if (!url) return url.error();

  std::map<std::string, std::string> query;
  if (url->query) {
    auto pairs = enc::form_decode(*url->query);
    if (!pairs) return pairs.error();
    // The last of a repeated parameter wins, as in is_own_callback. The two must agree, or the
    // state that was compared could differ from the one returned here.
    for (auto& [k, v] : *pairs) query.insert_or_assign(k, v);
  }
  // An error is looked for first and needs no state, so a callback with both error and code counts
  // as failed.
  if (auto e = query.find("error"); e != query.end()) return CallbackRequest(CallbackError{e->second});
  if (auto c = query.find("code"); c != query.end()) {
    auto s = query.find("state");
    if (s == query.end()) return Error("no state in the callback");
    return CallbackRequest(CallbackCode{c->second, s->second});
  }
  return Error("no code in the callback");
}

// Decides in the listener's wait whether a request may end it. The method is not judged here: a
// POST with the right state passes, and parse_callback_request then reports it. A line that cannot
// be parsed gives false, so the wait goes on.
bool is_own_callback(std::string_view line, std::string_view state) {
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;  // the method
  while (i < line.size() && !is_space(line[i])) ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  if (i == start) return false;
  auto url = enc::parse_url("http://127.0.0.1" + std::string(line.substr(start, i - start)));
  // Any path: the state is the secret, and a path would keep nothing out that the state lets in.
  if (!url || !url->query) return false;
  auto pairs = enc::form_decode(*url->query);
  if (!pairs) return false;
  std::optional<std::string> got;
  for (auto& [k, v] : *pairs)
    if (k == "state") got = v;
  return got && *got == state;
}

std::string_view not_found_answer() {
  // Content-Length counts the body, nine characters and the line feed; change both together. The
  // view points at a literal, so it stays valid.
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
         "Connection: close\r\n\r\nNot Found\n";
}

// Without a line feed the whole text is the line, as when the connection closed or reached its
// size or time bound early. At most one carriage return is cut, and a text that starts with a line
// feed gives an empty line.
std::string first_line_of(std::string_view bytes) {
  std::string text = ulo::enc::valid_utf8(bytes);
  auto lf = text.find('\n');
  if (lf == std::string::npos) return text;
  std::size_t end = lf;
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

std::string_view failure_page() {
  // Static, because callers get a view into it.
  static const std::string page =
      "<!doctype html><html><body style=\"font:16px system-ui;padding:40px\">"
      "Sign-in did not finish. You can close this tab and try again from Tolvex."
      "</body></html>";
  return page;
}

// Gives the complete answer for the browser's tab: a redirect when there is a usable location, the
// failure page otherwise. Both announce their length and close the connection.
std::string browser_answer(const std::optional<std::string>& location) {
  // A location is only ever built by us, but a header is never written from text that could
  // end it early.
  if (location && location->find_first_of("\r\n") == std::string::npos) {
    return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                       *location);
  }
  auto page = failure_page();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

}  // namespace ulo_lib::oidc
