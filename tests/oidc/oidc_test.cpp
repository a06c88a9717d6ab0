// The provider's records, requests and the pure pieces of the browser sign-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "oidc/oidc.hpp"
#include "runtime/encoding.hpp"
#include "support/test_server.hpp"

using namespace ulo_lib::oidc;
using ulo_test::Reply;
using ulo_test::TestServer;

namespace {

// Wraps the payload as the middle of three dot-separated segments. The first segment is fixed and
// the last is the plain text "sig", so a claim read from such a token says nothing about signature
// checking.
std::string jwt_with(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + ulo::enc::base64url_encode(payload) + ".sig";
}

// Blocks the calling thread until the task ends and hands back its result, so that an ordinary
// test body can call the coroutines discover and token_request. The task is taken by value and
// moved on, so a caller passes a fresh one.
template <class T>
T run(ulo::rt::Task<T> t) {
  return ulo::rt::block_on(std::move(t));
}

}  // namespace

// Feeds one request line per row to the parser. A row with a value in want must parse to exactly
// that; a row with none must fail, and only then is its error text read, which is why the
// successful rows can leave it null.
TEST(ParseCallbackRequest, CaseTable) {
  struct Case {
    const char* line;
    std::optional<CallbackRequest> want;
    const char* error;  // expected failure text (when want is none)
  };
  const Case cases[] = {
      {"GET /callback?code=abc&state=s1 HTTP/1.1", CallbackCode{"abc", "s1"}, nullptr},
      {"GET /callback?code=abc&state=s1", CallbackCode{"abc", "s1"}, nullptr},
      {"GET   /callback?code=abc&state=s1   HTTP/1.1  trailing", CallbackCode{"abc", "s1"}, nullptr},
      // Any path is accepted.
      {"GET /elsewhere?code=abc&state=s1 HTTP/1.1", CallbackCode{"abc", "s1"}, nullptr},
      // Form decoding: '+' is a blank, escapes are decoded; the last of repeated names counts.
      {"GET /callback?code=a+b%2Fc&state=%C3%A9 HTTP/1.1", CallbackCode{"a b/c", "\xC3\xA9"}, nullptr},
      {"GET /callback?code=1&code=2&state=s HTTP/1.1", CallbackCode{"2", "s"}, nullptr},
      // An error wins over a code, and the state is not looked at.
      {"GET /callback?code=a&state=b&error=access_denied HTTP/1.1", CallbackError{"access_denied"}, nullptr},
      {"GET /callback?error=server_error HTTP/1.1", CallbackError{"server_error"}, nullptr},
      {"GET /callback?code=abc HTTP/1.1", std::nullopt, "no state in the callback"},
      {"GET /callback HTTP/1.1", std::nullopt, "no code in the callback"},
      {"GET /callback?state=s HTTP/1.1", std::nullopt, "no code in the callback"},
      {"GET /favicon.ico HTTP/1.1", std::nullopt, "no code in the callback"},
      {"POST /callback?code=a&state=b HTTP/1.1", std::nullopt, "unexpected method \"POST\""},
      {"get /callback?code=a&state=b HTTP/1.1", std::nullopt, "unexpected method \"get\""},
      {"G\"ET /callback", std::nullopt, "unexpected method \"G\\\"ET\""},
      {"", std::nullopt, "an empty request"},
      {" \t ", std::nullopt, "an empty request"},
      {"GET", std::nullopt, "a request with no path"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report. The ASSERT checks below return from the whole test, so
    // after one of them fails the later rows do not run.
    SCOPED_TRACE(c.line);
    auto r = parse_callback_request(c.line);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // Compares the error's own text in full, not a part of its chain, so a change of wording or
      // of the quote escaping, as in G\"ET, fails the row.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A target that is no address fails with the address parser's message.
  auto bad = parse_callback_request("GET /callback?code=%zz&state=b HTTP/1.1");
  // Here only the failure is pinned, not the wording: %zz is not a percent escape, since z is no
  // hex digit.
  EXPECT_FALSE(bad.ok());
}

// The cut is made at the first LF, a CR just before it goes too, and input without a line end
// comes back whole. Empty input gives an empty line, which the parser then refuses as an empty
// request.
TEST(ParseCallbackRequest, FirstLineOfWhatTheConnectionSent) {
  EXPECT_EQ(first_line_of(""), "");
  EXPECT_EQ(first_line_of("GET / HTTP/1.1"), "GET / HTTP/1.1");
  EXPECT_EQ(first_line_of("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /a HTTP/1.1");
  EXPECT_EQ(first_line_of("GET /a HTTP/1.1\nHost: x\n"), "GET /a HTTP/1.1");
  // Byte FF can never occur in UTF-8, so it comes back as the replacement character U+FFFD, the
  // bytes EF BF BD. The literals are split because a hex escape takes every hex digit that
  // follows: "\xffb" would be read as one oversized escape.
  EXPECT_EQ(first_line_of("a\xff"
                          "b\n"),
            "a\xEF\xBF\xBD"
            "b");
  // The CRLF form parses like the bare line.
  auto r = parse_callback_request(first_line_of("GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, CallbackRequest(CallbackCode{"c", "s"}));
}

// Checks the test that picks this sign-in's request out of others on the port. It looks at the
// state alone, so it accepts requests that parse_callback_request later refuses, such as a POST or
// a target with no code.
TEST(ParseCallbackRequest, OwnCallbackIsAnyPathWithThisState) {
  struct Case {
    const char* line;
    bool own;
  };
  // The state is compared after decoding: %31 is the escape for '1', so s%31 equals s1. The
  // comparison is exact, so S1 and s1x fail. A target that does not parse is not the sign-in's own
  // even with the right state in it, as the %zz row shows.
  const Case cases[] = {
      {"GET /callback?code=c&state=s1 HTTP/1.1", true},
      {"GET /callback?state=s1&code=c", true},
      {"GET /callback?error=access_denied&state=s1 HTTP/1.1", true},
      {"POST /callback?code=c&state=s1 HTTP/1.1", true},  // the method is the parser's to refuse
      {"GET /callback?code=c&state=s%31 HTTP/1.1", true},
      {"GET /callback?state=x&state=s1 HTTP/1.1", true},  // the last value counts, as in the parser
      {"GET /callback?state=s1&state=x HTTP/1.1", false},
      {"GET /callback?code=c&state=S1 HTTP/1.1", false},
      {"GET /callback?code=c&state=s1x HTTP/1.1", false},
      {"GET /callback?code=c&state= HTTP/1.1", false},
      {"GET /callback?code=c HTTP/1.1", false},
      {"GET /callback?error=access_denied HTTP/1.1", false},
      {"GET /callback HTTP/1.1", false},
      {"GET /favicon.ico HTTP/1.1", false},
      {"GET /callback/?code=c&state=s1 HTTP/1.1", true},
      {"GET /elsewhere?code=c&state=s1 HTTP/1.1", true},
      {"GET /?code=c&state=s1 HTTP/1.1", true},
      {"GET /other/path?state=s1&code=c HTTP/1.1", true},
      {"GET /favicon.ico?state=s1 HTTP/1.1", true},  // the parser's to refuse: it has no code
      {"GET /elsewhere?code=c&state=s2 HTTP/1.1", false},
      {"GET /?code=c HTTP/1.1", false},
      {"GET /?code=c&error=x HTTP/1.1", false},
      {"GET /callback?code=%zz&state=s1 HTTP/1.1", false},
      {"GET", false},
      {"", false},
  };
  // Every row is judged against the same expected state, s1, and a failing row does not stop the
  // rest.
  for (const auto& c : cases) EXPECT_EQ(is_own_callback(c.line, "s1"), c.own) << c.line;
  // The length of 10 is the nine characters of "Not Found" plus the newline. A change to the body
  // must change the header with it.
  EXPECT_EQ(not_found_answer(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\nNot Found\n");
}

// Covers the decision about one open connection as a pure function, with no sockets or clocks:
// keep goes on waiting, drop gives the connection up, and done takes what arrived as the request.
TEST(JudgePending, SpeculativeConnectionsGoRequestsEndTheWaitRefusedOnesLinger) {
  using R = PendingRead;
  using V = PendingVerdict;
  // A small bound lets a short string reach it: "GET /callback?co" is exactly 16 bytes and is done
  // with no line end, while "GET /cal" is 8 bytes and has to wait for more.
  constexpr std::size_t kMax = 16;
  struct Case {
    const char* what;
    // Set for a connection whose request was already turned down. Such a connection can be kept or
    // dropped, but in no row does it end the wait.
    bool refused;
    R read;
    // Everything gathered from the connection so far, not the latest read alone. That is why a row
    // can pair R::nothing with "GET /cal": this read brought nothing, but earlier ones did.
    const char* received;
    // Whether the connection's time is up: the read bound for one still being read, the linger
    // time for a refused one.
    bool late;
    V want;
  };
  // For a connection not refused, closing, a read error and lateness all lead to the same
  // question: did any bytes come? If so the verdict is done, otherwise drop. A refused one is
  // dropped on the same three events, and until then it is kept even if it goes on sending.
  const Case cases[] = {
      {"nothing yet", false, R::nothing, "", false, V::keep},
      {"half a line", false, R::bytes, "GET /cal", false, V::keep},
      {"a whole first line", false, R::bytes, "GET / HTTP/1.1\r\n", false, V::done},
      {"the size bound without a line end", false, R::bytes, "GET /callback?co", false, V::done},
      {"closed having said nothing", false, R::closed, "", false, V::drop},
      {"closed after half a line: what came is all", false, R::closed, "GET /cal", false, V::done},
      {"a read error, nothing said", false, R::failed, "", false, V::drop},
      {"a read error after half a line", false, R::failed, "GET /cal", false, V::done},
      {"silent past its bound", false, R::nothing, "", true, V::drop},
      {"half a line past its bound", false, R::nothing, "GET /cal", true, V::done},
      {"bytes arriving as the bound passes", false, R::bytes, "GET /cal", true, V::done},
      {"refused, still sending", true, R::bytes, "", false, V::keep},
      {"refused, quiet", true, R::nothing, "", false, V::keep},
      {"refused, closed", true, R::closed, "", false, V::drop},
      {"refused, read error", true, R::failed, "", false, V::drop},
      {"refused, linger over", true, R::nothing, "", true, V::drop},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_pending(c.refused, c.read, c.received, kMax, c.late), c.want) << c.what;
}

// The pairs must come in a fixed order, because the first check compares the whole address as
// text.
TEST(AuthorizeUrl, AppendsTheSevenPairsFormEncodedAfterAnyQuery) {
  auto u = authorize_url("http://127.0.0.1:9/oauth/v2/authorize", "123", "http://127.0.0.1:5000/callback",
                         "openid email offline_access", "CH", "st");
  ASSERT_TRUE(u.ok());
  // Form encoding turns the blanks between scopes into '+', and ':' and '/' in the redirect
  // address into %3A and %2F, so the nested address cannot be mistaken for part of the outer one.
  EXPECT_EQ(*u,
            "http://127.0.0.1:9/oauth/v2/authorize?client_id=123&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&scope=openid+email+offline_access"
            "&code_challenge=CH&code_challenge_method=S256&state=st");
  // The endpoint already has a query, so the new pairs must be joined with '&' and org=7 must stay
  // in front. A second '?' would corrupt the value of org.
  auto q = authorize_url("https://id.example/authorize?org=7", "1", "r", "s", "c", "t");
  ASSERT_TRUE(q.ok());
  // A search backwards from position 0 can match only at 0, so this is a prefix test. The pairs
  // after response_type are left to the full comparison above.
  EXPECT_EQ(q->rfind("https://id.example/authorize?org=7&client_id=1&response_type=code", 0), 0u) << *q;
  // An endpoint must be a complete address. A bare path has no host to send the browser to, so it
  // gives an error and no address.
  EXPECT_FALSE(authorize_url("/authorize", "1", "r", "s", "c", "t").ok());
  EXPECT_FALSE(authorize_url("not an address", "1", "r", "s", "c", "t").ok());
}

TEST(EndSessionUrl, HintOnlyWithAnIdTokenAndOneRedirectForAnyTrailingSlashes) {
  // The token is the last pair and goes in unchanged, since letters and dots need no escaping.
  auto with =
      end_session_url("http://p/oidc/v1/end_session", "9", "http://p/ui/v2/login/logout/done", std::string("a.b.c"));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with,
            "http://p/oidc/v1/"
            "end_session?client_id=9&post_logout_redirect_uri=http%3A%2F%2Fp%2Fui%2Fv2%2Flogin%2Flogout%2Fdone"
            "&id_token_hint=a.b.c");
  // With no token the id_token_hint pair is left out altogether, not sent empty. The endpoint's
  // own x=1 stays first, as in the authorize address.
  auto without = end_session_url("http://p/oidc/v1/end_session?x=1", "9", "r", std::nullopt);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(*without, "http://p/oidc/v1/end_session?x=1&client_id=9&post_logout_redirect_uri=r");
  EXPECT_FALSE(end_session_url("::", "9", "r", std::nullopt).ok());
  for (const char* issuer : {"https://i.example", "https://i.example/", "https://i.example///"})
    EXPECT_EQ(post_logout_redirect(issuer), "https://i.example/ui/v2/login/logout/done");
}

TEST(Pkce, VerifierIsThreeUuidsAndChallengeIsItsS256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto p = pkce_pair();
  // Three UUIDs of 16 bytes make 48 bytes, and base64url writes 3 bytes as 4 characters: 48 / 3 *
  // 4 = 64, with no padding.
  EXPECT_EQ(p.verifier.size(), 64u);
  // A SHA-256 digest is 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters once
  // the padding is left off.
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_EQ(p.challenge, pkce_challenge(p.verifier));
  auto raw = ulo::enc::base64url_decode(p.verifier);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size(), 48u);
  // Each UUID keeps its version in the high half of byte 6 and its variant in the top two bits of
  // byte 8. For the third one, u = 2, these are bytes 38 and 40 of the decoded verifier.
  for (int u = 0; u < 3; ++u) {
    EXPECT_EQ(static_cast<unsigned char>((*raw)[u * 16 + 6]) >> 4, 4) << "version nibble of uuid " << u;
    // The cast matters: a variant byte is 0x80 or above, so where char is signed it would be
    // negative and the shift would not give 2.
    EXPECT_EQ(static_cast<unsigned char>((*raw)[u * 16 + 8]) >> 6, 2) << "variant bits of uuid " << u;
  }
  // Two calls must give different verifiers; a fixed or reused one would defeat the exchange's
  // one-time proof.
  EXPECT_NE(pkce_pair().verifier, p.verifier);
  auto s = new_state();
  // The state is a UUID in text form: 32 hex digits and 4 hyphens. Index 14 follows 8 digits, a
  // hyphen, 4 digits and a hyphen, so it is the version digit.
  EXPECT_EQ(s.size(), 36u);
  EXPECT_TRUE(ulo::enc::is_uuid(s));
  EXPECT_EQ(s[14], '4');
}

// A claim is returned only if it is a string in a well-formed payload. Each kind of bad input
// gives none instead of an error, so a caller cannot tell a missing claim from an unreadable
// token.
TEST(JwtClaim, StrictReaderTable) {
  const std::string payload = R"({"sub":"u-1","email":"a@b.c","n":5,"o":{"x":1}})";
  const std::string good = jwt_with(payload);
  EXPECT_EQ(jwt_claim(good, "sub"), "u-1");
  EXPECT_EQ(jwt_claim(good, "email"), "a@b.c");
  // A number or an object is not turned into text: the claim exists but counts as absent.
  EXPECT_EQ(jwt_claim(good, "n"), std::nullopt);
  EXPECT_EQ(jwt_claim(good, "o"), std::nullopt);
  EXPECT_EQ(jwt_claim(good, "missing"), std::nullopt);
  // One dot: the segment after it; no dot: nothing.
  EXPECT_EQ(jwt_claim("h." + ulo::enc::base64url_encode(payload), "sub"), "u-1");
  EXPECT_EQ(jwt_claim(ulo::enc::base64url_encode(payload), "sub"), std::nullopt);
  // "=" padding at the end of the segment is tolerated.
  std::string padded = ulo::enc::base64_encode(R"({"sub":"pad"})");  // ends in '='
  // Guards the case itself. The JSON is 13 bytes, one more than a multiple of 3, so its encoding
  // ends in "=="; a payload of 12 or 15 bytes would have no padding and prove nothing.
  ASSERT_EQ(padded.back(), '=');
  EXPECT_EQ(jwt_claim("h." + padded + ".s", "sub"), "pad");
  // Not strict base64url: a character outside the alphabet, an impossible length, stray bits.
  EXPECT_EQ(jwt_claim("h.e*J9.s", "sub"), std::nullopt);
  // Five characters are one group of four and one left over. A single character carries 6 bits,
  // too few for a byte, so no input encodes to this length.
  EXPECT_EQ(jwt_claim("h.eyJ9e.s", "sub"), std::nullopt);
  EXPECT_EQ(jwt_claim("h.ex.s", "sub"), std::nullopt);  // "ew" is '{'; "ex" has unused bits set
  // Not JSON, or not an object.
  EXPECT_EQ(jwt_claim(jwt_with("{nope"), "sub"), std::nullopt);
  // A payload whose bytes are not UTF-8 is not JSON, even where the bad byte sits in a string.
  EXPECT_EQ(jwt_claim(jwt_with("{\"sub\":\"u\xff\"}"), "sub"), std::nullopt);
  // C3 opens a two-byte sequence, and '(' cannot continue it. The damage is in x and not in the
  // claim asked for, yet the whole payload is refused.
  EXPECT_EQ(jwt_claim(jwt_with("{\"x\":\"\xc3(\",\"sub\":\"u-1\"}"), "sub"), std::nullopt);
  // A token whose payload segment holds bytes outside base64url's alphabet.
  EXPECT_EQ(jwt_claim("h.eyJzdWIiOiJ1In0\xCE.s", "sub"), std::nullopt);
  // This payload is valid JSON and contains the text "sub", but as an element of an array, so
  // there is no name to look up.
  EXPECT_EQ(jwt_claim(jwt_with(R"(["sub"])"), "sub"), std::nullopt);
  EXPECT_EQ(jwt_claim("", "sub"), std::nullopt);
}

// Optional fields may be absent, while a missing required field, a repeated one or a wrong type is
// an error. The unknown token_type and scope do not stop the first document from being read.
TEST(Records, StrictReadersOfTokenResponseAndDiscovery) {
  auto full = read_token_response(R"({"access_token":"A","token_type":"Bearer","scope":"x","expires_in":3600})");
  ASSERT_TRUE(full.ok()) << full.error().chain();
  EXPECT_EQ(full->access_token, "A");
  EXPECT_EQ(full->refresh_token, std::nullopt);
  EXPECT_EQ(full->id_token, std::nullopt);
  EXPECT_EQ(full->expires_in, 3600u);
  // An explicit null reads the same as an absent field, and a lifetime of 0 is a valid number that
  // must not be taken for a missing one.
  auto nulls = read_token_response(R"({"access_token":"A","refresh_token":null,"id_token":null,"expires_in":0})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->refresh_token, std::nullopt);

  struct Bad {
    const char* json;
    const char* needle;
  };
  // The lifetime must be written as a non-negative whole number. Even 1e3 is refused, though its
  // value is 1000, because the exponent form does not count as an integer.
  const Bad bad[] = {
      {R"({"expires_in":1})", "missing field `access_token`"},
      {R"({"access_token":"A"})", "missing field `expires_in`"},
      {R"({"access_token":"A","access_token":"B","expires_in":1})", "duplicate field `access_token`"},
      {R"({"access_token":"A","expires_in":1.5})", "invalid"},
      {R"({"access_token":"A","expires_in":-1})", "invalid"},
      {R"({"access_token":"A","expires_in":1e3})", "invalid"},
      {R"({"access_token":5,"expires_in":1})", "invalid type"},
      {R"("text")", "struct TokenResponse"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto r = read_token_response(b.json);
    ASSERT_FALSE(r.ok());
    // Searches the whole chain, as the reader's detail may sit below a more general message. The
    // needles hold just the part that tells the cases apart.
    EXPECT_NE(r.error().chain().find(b.needle), std::string::npos) << r.error().chain();
  }

  auto d = read_discovery(R"({"issuer":"x","authorization_endpoint":"http://a","token_endpoint":"http://t"})");
  // A position of 0 means that the chain begins with the missing field: nothing is put in front of
  // it here.
  EXPECT_EQ(read_discovery(R"({"authorization_endpoint":"a","token_endpoint":"t"})")
                .error()
                .chain()
                .find("missing field `issuer`"),
            0u);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->end_session_endpoint, std::nullopt);
  EXPECT_EQ(d->revocation_endpoint, std::nullopt);
  auto no_token = read_discovery(R"({"issuer":"x","authorization_endpoint":"http://a"})");
  ASSERT_FALSE(no_token.ok());
  EXPECT_NE(no_token.error().chain().find("missing field `token_endpoint`"), std::string::npos);
  // Each of these is valid JSON but no object. The error must name the record that was expected,
  // which tells a reader more than a missing field would.
  for (const char* doc : {"\"s\"", "5", "true", "null"}) {
    auto r = read_discovery(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_NE(r.error().chain().find("expected struct Discovery"), std::string::npos) << r.error().chain();
  }
}

// Both variables are cleared first, so that the defaults are tested whatever the shell running the
// tests has set. The later calls must see the new values, so a result kept from the first calls
// would fail here.
TEST(Settings, EnvironmentOverridesEvenWhenEmpty) {
  ::unsetenv("ZITADEL_ISSUER");
  ::unsetenv("ZITADEL_ULO_CLIENT_ID");
  const std::string issuer = issuer_url();
  EXPECT_EQ(issuer.rfind("https://", 0), 0u);
  EXPECT_EQ(issuer.find('/', 8), std::string::npos) << "the default issuer has no path";
  EXPECT_EQ(client_id().size(), 18u);
  EXPECT_EQ(client_id().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(signed_in_page().rfind("https://", 0), 0u);
  EXPECT_NE(signed_in_page().find("/signed-in"), std::string::npos);
  ::setenv("ZITADEL_ISSUER", "", 1);
  ::setenv("ZITADEL_ULO_CLIENT_ID", "42", 1);
  // A variable that is set but empty still replaces the default, so the issuer becomes an empty
  // string.
  EXPECT_EQ(issuer_url(), "");
  EXPECT_EQ(client_id(), "42");
  ::unsetenv("ZITADEL_ISSUER");
  ::unsetenv("ZITADEL_ULO_CLIENT_ID");
}

TEST(Discover, OneSlashBeforeWellKnownWhateverTheIssuerEndsWith) {
  TestServer srv;
  // The served issuer ends in one slash while the configured one ends in none, one or two. All
  // three must be accepted, so trailing slashes do not count when the two are compared.
  srv.route("GET", "/.well-known/openid-configuration",
            Reply::json(200, R"({"issuer":")" + srv.base_url() +
                                 R"(/","authorization_endpoint":"https://a/auth","token_endpoint":"https://a/token",
                                 "revocation_endpoint":null,"end_session_endpoint":"https://a/end"})"));
  for (std::string tail : {"", "/", "//"}) {
    auto d = run(discover(srv.base_url() + tail));
    ASSERT_TRUE(d.ok()) << tail << ": " << d.error().chain();
    EXPECT_EQ(d->token_endpoint, "https://a/token");
    EXPECT_EQ(d->revocation_endpoint, std::nullopt);
    EXPECT_EQ(d->end_session_endpoint, "https://a/end");
  }
  // Checks the paths the server really received: an issuer ending in "//" must not put extra
  // slashes before .well-known.
  for (auto& r : srv.requests()) EXPECT_EQ(r.target, "/.well-known/openid-configuration");

  TestServer missing;  // 404 for everything
  auto e = run(discover(missing.base_url()));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().chain().find("404"), std::string::npos) << e.error().chain();

  TestServer partial;
  partial.route("GET", "/.well-known/openid-configuration",
                Reply::json(200, R"({"issuer":"x","authorization_endpoint":"x"})"));
  auto p = run(discover(partial.base_url()));
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().chain().find("missing field `token_endpoint`"), std::string::npos);
}

// Calls to the provider: https only (loopback aside), the document's issuer must be the
// configured one, no redirect to plain http, and loopback never goes through a proxy.
TEST(Discover, ProviderRules) {
  EXPECT_TRUE(check_provider_address("https://login.example.org/x"));
  EXPECT_TRUE(check_provider_address("http://127.0.0.1:5/t"));
  EXPECT_TRUE(check_provider_address("http://localhost:5/t"));
  EXPECT_TRUE(check_provider_address("http://[::1]:5/t"));
  for (const char* bad : {"http://login.example.org/t", "http://127.0.0.1.example.org/t",
                          "http://127.0.0.1@example.org/t", "ftp://127.0.0.1/t", "t"})
    EXPECT_FALSE(check_provider_address(bad)) << bad;

  TestServer srv;
  // Builds a document whose issuer and token endpoint the case chooses, while the authorization
  // endpoint stays on srv, so a failure comes from the field under test.
  auto doc = [&](std::string issuer, std::string token) {
    return Reply::json(200, R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + srv.url("/auth") +
                                R"(","token_endpoint":")" + token + R"("})");
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string needle;  // empty: discovery succeeds
  };
  std::vector<Case> cases = {
      {"good", doc(srv.base_url(), srv.url("/token")), ""},
      {"another issuer", doc("http://127.0.0.1:1", srv.url("/token")), "names the issuer \"http://127.0.0.1:1\""},
      {"http token endpoint", doc(srv.base_url(), "http://idp.example.org/token"),
       "the identity-provider address \"http://idp.example.org/token\" is not https"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the same path anew for each case, so the reply given last is the one that must be
    // served.
    srv.route("GET", "/.well-known/openid-configuration", c.reply);
    auto d = run(discover(srv.base_url()));
    if (c.needle.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().chain();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_NE(d.error().chain().find(c.needle), std::string::npos) << d.error().chain();
    }
  }
  // An http issuer other than loopback is not even asked.
  auto far = run(discover("http://idp.example.org"));
  ASSERT_FALSE(far.ok());
  EXPECT_NE(far.error().chain().find("is not https"), std::string::npos) << far.error().chain();
  // token_request checks its address by itself, so an endpoint that did not come through discover
  // is held to the same rule.
  auto token = run(token_request("http://idp.example.org/token", refresh_form("c", "r")));
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().chain().find("is not https"), std::string::npos) << token.error().chain();

  // A redirect to plain http is not followed.
  TestServer target;
  // The target serves a document that would pass the issuer and endpoint checks. If the redirect
  // were followed, discovery would succeed, so the failure below can be put down to the redirect.
  target.route("GET", "/.well-known/openid-configuration", doc(srv.base_url(), srv.url("/token")));
  srv.route("GET", "/.well-known/openid-configuration",
            Reply::redirect(target.url("/.well-known/openid-configuration")));
  EXPECT_FALSE(run(discover(srv.base_url())).ok());
  // A failed result alone could also come after the target was asked. The count shows that no
  // request reached it.
  EXPECT_EQ(target.request_count(), 0u);

  // A proxy in the environment is not used for loopback.
  TestServer proxy;
  // Answers 502, so a request sent through the proxy would make discovery fail as well as show up
  // in the count.
  proxy.route("GET", "/.well-known/openid-configuration", Reply::empty(502));
  srv.route("GET", "/.well-known/openid-configuration", doc(srv.base_url(), srv.url("/token")));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "", 1);
  // Runs with http_proxy set and both spellings of the exemption list empty, so going direct must
  // be the client's own rule and not the environment's.
  auto direct = run(discover(srv.base_url()));
  ::unsetenv("http_proxy");
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  EXPECT_TRUE(direct.ok()) << direct.error().chain();
  EXPECT_EQ(proxy.request_count(), 0u);
}

// A refusal means that the provider turned the grant down; the other failures may pass. All rows
// send the same invalid_grant body, so the status alone must decide, not the error name in the
// body.
TEST(TokenRequest, OnlyFourHundredAndFourHundredOneAreRefusals) {
  struct Case {
    int status;
    bool refused;
    std::string text;  // the error's own text
  };
  const Case cases[] = {
      {400, true, "token endpoint refused: 400 Bad Request: {\"error\":\"invalid_grant\"}"},
      {401, true, "token endpoint refused: 401 Unauthorized: {\"error\":\"invalid_grant\"}"},
      {404, false, "token endpoint answered 404 Not Found: {\"error\":\"invalid_grant\"}"},
      {408, false, "token endpoint answered 408 Request Timeout: {\"error\":\"invalid_grant\"}"},
      {429, false, "token endpoint answered 429 Too Many Requests: {\"error\":\"invalid_grant\"}"},
      {500, false, "token endpoint answered 500 Internal Server Error: {\"error\":\"invalid_grant\"}"},
      {503, false, "token endpoint answered 503 Service Unavailable: {\"error\":\"invalid_grant\"}"},
      {599, false, "token endpoint answered 599 <unknown status code>: {\"error\":\"invalid_grant\"}"},
  };
  TestServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv.push(Reply::json(c.status, R"({"error":"invalid_grant"})"));
    auto r = run(token_request(srv.url("/oauth/v2/token"), refresh_form("cid", "rt")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(is_token_refused(r.error()), c.refused);
    EXPECT_EQ(r.error().message(), c.text);
    if (c.refused) {
      // The stored text leaves out the fixed prefix and starts at the status: for the first row it
      // is 400 Bad Request followed by the body.
      EXPECT_EQ(r.error().find<TokenRefused>()->text, c.text.substr(std::string("token endpoint refused: ").size()));
      // Still found once callers wrap it.
      EXPECT_TRUE(is_token_refused(r.error().context("refreshing")));
    }
  }
  // The form goes out in order, as a public client: no secret, no Authorization header.
  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&client_id=cid&refresh_token=rt");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);

  srv.push(Reply::json(200, R"({"access_token":"A","expires_in":60,"refresh_token":"R"})"));
  auto ok =
      run(token_request(srv.url("/t"), authorization_code_form("cid", "http://127.0.0.1:1/callback", "c o", "v")));
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->refresh_token, "R");
  // The code "c o" goes out as c+o, and the redirect address must be the one the sign-in used,
  // because the provider compares the two.
  EXPECT_EQ(srv.requests().back().body,
            "grant_type=authorization_code&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&code=c+o&"
            "code_verifier=v");

  // A success status with an unreadable body is an error but not a refusal: the provider did not
  // turn the grant down.
  srv.push(Reply::json(200, R"({"access_token":"A","expires_in":-5})"));
  auto bad = run(token_request(srv.url("/t"), refresh_form("c", "r")));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(is_token_refused(bad.error()));

  // Nobody listening: a passing failure too.
  std::string gone;
  {
    // The server lives only in this block, so its port is closed again before the request is made.
    // The address is kept outside the block for that reason.
    TestServer tmp;
    gone = tmp.url("/t");
  }
  auto down = run(token_request(gone, refresh_form("c", "r")));
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(is_token_refused(down.error()));
}

TEST(BrowserAnswer, RedirectOrTheFailurePage) {
  // The same 155 stands in the Content-Length header expected below, so a change to the page's
  // text must update both numbers.
  EXPECT_EQ(failure_page().size(), 155u);
  EXPECT_EQ(browser_answer(std::string("https://x.example/signed-in#sub=a%20b")),
            "HTTP/1.1 302 Found\r\nLocation: https://x.example/signed-in#sub=a%20b\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  // With no location the browser gets the failure page under status 200, so it shows the text as
  // an ordinary page.
  EXPECT_EQ(
      browser_answer(std::nullopt),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 155\r\nConnection: close\r\n\r\n"
      "<!doctype html><html><body style=\"font:16px system-ui;padding:40px\">Sign-in did not finish. You can close "
      "this tab and try again from Tolvex.</body></html>");
  // A location that would end the header early is never written.
  EXPECT_EQ(browser_answer(std::string("https://x/#sub=a\r\nSet-Cookie: x=1")), browser_answer(std::nullopt));
}
