// Sign-out against the real provider and the development server, and the launch that finds a
// stored token the provider refuses, and a refresh on time with the real provider.
#include <gtest/gtest.h>

#include "lib/session/session.hpp"
#include "session/fixture.hpp"
#include "session/peers.hpp"
#include "support/test_server.hpp"

using namespace ulo_lib;
using namespace ulo_test;
using namespace std::chrono_literals;
namespace rt = ulo::rt;
namespace fs = std::filesystem;

namespace {

// Passes the JSON through the program's own token reader, so the tests start from values that
// reader accepts. A failure is recorded and gives an empty response.
oidc::TokenResponse from_json(const nlohmann::json& j) {
  auto t = oidc::read_token_response(j.dump());
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : oidc::TokenResponse{};
}

// A program that is already signed in, without a browser: the development server mints real tokens
// and apply_tokens installs them as a finished sign-in would.
struct SignedInApp {
  DevPeers peers;
  SessionEnv env;
  oidc::TokenResponse tokens;
  explicit SignedInApp(bool keep_refresh = true, bool keep_id = true) {
    peers.export_env();
    tokens = from_json(peers.mint_tokens());
    EXPECT_TRUE(tokens.refresh_token.has_value());
    // Only this copy loses the refresh or ID token. The tokens member keeps the full set, so a
    // test can still compare with what was minted.
    auto t = tokens;
    if (!keep_refresh) t.refresh_token.reset();
    if (!keep_id) t.id_token.reset();
    // The epoch is read at the moment of the call, so the tokens count as belonging to the current
    // session and are accepted.
    EXPECT_TRUE(apply_tokens(*env.app, env.session(), t, env.session().epoch()));
  }
  // The network part is done once the end-session page was opened.
  bool wait_end_session() {
    return eventually([&] { return !env.app->opened().empty(); }, 30s);
  }
  // Picks the calls to /grant out of the development server's HTTP log, so a test can see what the
  // server received, not just what the program believes it sent.
  std::vector<nlohmann::json> grant_calls() {
    std::vector<nlohmann::json> out;
    for (auto& r : peers.control("GET", "/log?kind=http"))
      if (r.value("path", "") == "/grant") out.push_back(r);
    return out;
  }
};

}  // namespace

// The local checks come straight after the call and without waiting, so sign_out must finish its
// local part before it returns. Everything after wait_end_session concerns the part that runs in
// the background.
TEST(SignOut, LocalPartAtOnceAndAQuietServer404) {
  SignedInApp s;
  s.peers.control("PUT", "/grant", {{"status", 404}});
  ulo::log::Capture cap;
  const auto old = s.env.state.token_watch.get();
  sign_out(s.env.app, s.env.state.session);
  // Signed out in every visible respect before the network part has run.
  EXPECT_EQ(s.env.state.token_watch.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(s.env.token_file()));
  EXPECT_EQ(s.env.session().last_id_token(), std::nullopt);
  EXPECT_EQ(s.env.app->lines(), (std::vector<std::string>{"Signed out"}));
  ASSERT_EQ(s.env.app->events_named("ulo:lines").size(), 1u);
  // The empty list tells the window to drop the lines of the account that has just left.
  EXPECT_EQ(s.env.app->events_named("ulo:lines")[0].payload, "[]");
  EXPECT_EQ(s.env.app->captured_count("signed out"), 1);
  EXPECT_EQ(s.env.app->count("reset_identity"), 1);
  EXPECT_TRUE(cap.contains("signing out"));

  ASSERT_TRUE(s.wait_end_session());
  auto grants = s.grant_calls();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].value("method", ""), "DELETE");
  EXPECT_FALSE(cap.contains("sign-out: the server")) << "404: nothing to drop, nothing to say";
  // With an ID token the page gets the hint; the redirect is the provider's logout-done page.
  auto q = query_of(s.env.app->opened()[0]);
  EXPECT_EQ(q["client_id"], s.peers.client_id());
  EXPECT_EQ(q["post_logout_redirect_uri"], s.peers.issuer() + "/ui/v2/login/logout/done");
  EXPECT_EQ(q["id_token_hint"], *s.tokens.id_token);
  // The refresh token was revoked for real: it no longer refreshes.
  ASSERT_TRUE(eventually([&] { return !s.peers.provider_events("revocation").empty(); }));
  auto disc = rt::block_on(oidc::discover(s.peers.issuer()));
  ASSERT_TRUE(disc.ok());
  // Tries the revoked token at the real token endpoint. The error must also be one that
  // is_token_refused recognises: a mere network failure would fail the request too but prove
  // nothing.
  auto again = rt::block_on(
      oidc::token_request(disc->token_endpoint, oidc::refresh_form(s.peers.client_id(), *s.tokens.refresh_token)));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(oidc::is_token_refused(again.error()));
  (void)old;
}

// The failed grant call costs one warning and must not stop the steps after it: the end-session
// page still opens and the refresh token is still revoked.
TEST(SignOut, AServer500IsWarnedAndTheRestStillFollows) {
  SignedInApp s;
  s.peers.control("PUT", "/grant", {{"status", 500}});
  ulo::log::Capture cap;
  sign_out(s.env.app, s.env.state.session);
  ASSERT_TRUE(s.wait_end_session());
  EXPECT_TRUE(cap.contains("sign-out: the server kept its grant: 500 Internal Server Error"));
  EXPECT_TRUE(eventually([&] { return s.peers.provider_events("revocation").size() == 1; }));
}

TEST(SignOut, NoRefreshTokenMeansNoRevocationAndNoIdTokenGivesTwoQueryMembers) {
  SignedInApp s(/*keep_refresh=*/false, /*keep_id=*/false);
  ASSERT_FALSE(fs::exists(s.env.token_file()));
  sign_out(s.env.app, s.env.state.session);
  ASSERT_TRUE(s.wait_end_session());
  auto q = query_of(s.env.app->opened()[0]);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_TRUE(q.count("client_id"));
  EXPECT_TRUE(q.count("post_logout_redirect_uri"));
  // The end-session page is already open here; the pause gives a mistaken revocation time to reach
  // the provider's log before the test finds that log empty.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.peers.provider_events("revocation").empty());
}

TEST(SignOut, AnUnreachableProviderIsOneWarningAndTheLocalSignOutStands) {
  SessionEnv env;
  ::setenv("ZITADEL_ISSUER", "http://127.0.0.1:9", 1);
  env.state.token_watch.set(std::nullopt);
  ulo::log::Capture cap;
  sign_out(env.app, env.state.session);
  // The sign-out reaches for the provider in the background, so the test waits for the warning;
  // only after that does an empty list of opened pages mean anything.
  ASSERT_TRUE(cap.wait_for("sign-out could not reach the Drel account: ", 20000));
  EXPECT_TRUE(env.app->opened().empty());
  EXPECT_EQ(env.app->lines(), (std::vector<std::string>{"Signed out"}));
}

TEST(SignOut, ARefreshInFlightDoesNotSignTheUserBackIn) {
  // The provider holds the refresh answer while the user signs out.
  for (int status : {200, 400}) {
    // Both answers are tried because each could undo the sign-out in its own way: 200 by
    // installing the new tokens, 400 by starting a new sign-in as a refused refresh otherwise
    // does.
    SCOPED_TRACE(status);
    TestServer idp;
    idp.route("GET", "/.well-known/openid-configuration",
              Reply::json(200, nlohmann::json{{"issuer", idp.base_url()},
                                              {"authorization_endpoint", idp.url("/authorize")},
                                              {"token_endpoint", idp.url("/token")}}
                                   .dump()));
    Reply answer =
        status == 200
            ? Reply::json(
                  200,
                  R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"id_token":"h.eyJzdWIiOiJzIn0.s"})")
            : Reply::json(400, R"({"error":"invalid_grant"})");
    idp.route("POST", "/token", Reply::stalled(800ms, answer));
    ::setenv("ZITADEL_ISSUER", idp.base_url().c_str(), 1);
    SessionEnv env;
    // Builds the signed-in state by hand, R1 in the file and A1 in the watch, so that the refresh
    // has a token to send and the sign-out has something to clear.
    env.store_plain_token("R1");
    env.state.token_watch.set("A1");
    auto refresh = rt::spawn(refresh_session(env.app, env.state.session));
    // The sign-out must come after the request has reached the provider. Any earlier, and the
    // refresh might never send it, leaving the late answer untested.
    ASSERT_TRUE(eventually([&] {
      for (auto& r : idp.requests())
        if (r.path == "/token") return true;
      return false;
    }));
    sign_out(env.app, env.state.session);
    auto delay = refresh.wait();
    ASSERT_TRUE(delay.has_value());
    // There are two optionals: the outer one says that the task finished, the inner one is the
    // delay until the next refresh, absent because nobody is signed in.
    EXPECT_EQ(*delay, std::nullopt) << "no timer after a sign-out";
    EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
    EXPECT_FALSE(fs::exists(env.token_file()));
    EXPECT_EQ(env.session().last_id_token(), std::nullopt);
    EXPECT_FALSE(fs::exists(env.dir / "user-id"));
    EXPECT_EQ(env.app->captured_count("sign in started"), 0) << "a refusal after sign-out opens no browser";
  }
}

TEST(Launch, AStoredTokenTheProviderRefusesEndsInOneSignIn) {
  DevPeers peers;
  peers.export_env();
  SessionEnv env;
  env.store_plain_token("a-refresh-token-the-provider-never-issued");
  env.app->on_open([](const std::string&) {});  // nobody completes the browser sign-in here
  ulo::log::Capture cap;
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  // The launch is reported only after the first refresh has been decided, so the token file, the
  // watch and the identity can be checked at once.
  ASSERT_TRUE(env.app->wait_capture("app launched", 30000));
  EXPECT_TRUE(cap.contains("refresh refused (token endpoint refused: 400 Bad Request: "));
  EXPECT_FALSE(fs::exists(env.token_file()));
  EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
  EXPECT_EQ(env.app->count("reset_identity"), 1);
  for (auto& e : env.app->captured()) {
    if (e.name == "app launched") {
      EXPECT_EQ(e.payload, R"({"signed_in":false})");
    }
  }
  ASSERT_TRUE(eventually([&] { return env.app->opened().size() == 1; }, 30s))
      << "the refusal's sign-in opens the browser";
  // Leaves time for a second sign-in to appear, because both the refusal and a launch without a
  // token are grounds for one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.app->captured_count("sign in started"), 1) << "by the refusal, not again by the launch";
  EXPECT_EQ(env.app->opened().size(), 1u);
}

TEST(Launch, ARefreshOnTimeWithTheRealProvider) {
  DevPeers peers;
  peers.export_env();
  peers.control("PUT", "/provider", {{"accessTtl", 60}});
  auto minted = from_json(peers.mint_tokens());
  SessionEnv env;
  env.store_plain_token(*minted.refresh_token);
  // Counts only the refreshes the provider granted; other grants and refused attempts are left
  // out.
  auto refreshes = [&] {
    int n = 0;
    for (auto& e : peers.provider_events("token"))
      if (e.value("grant_type", "") == "refresh_token" && e.value("ok", false)) ++n;
    return n;
  };
  PausedTime paused;
  // Taken before the keeper starts, so that its refresh timer shows up as exactly one more pending
  // sleep.
  const auto base = rt::pending_sleeps();
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get().has_value(); }, 30s));
  ASSERT_TRUE(env.app->wait_capture("app launched", 30000));
  for (auto& e : env.app->captured()) {
    if (e.name == "app launched") {
      EXPECT_EQ(e.payload, R"({"signed_in":true})");
    }
  }
  // The timer must be registered before time is moved, or the 47 s would pass before it starts to
  // count.
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base + 1; }));
  const auto first = env.state.token_watch.get();
  const auto first_refresh = env.stored();
  EXPECT_EQ(refreshes(), 1);
  // Lifetime 60 s: the next refresh 48 s later, not sooner.
  rt::advance(47s);
  // This sleep runs on the real clock, which the paused time does not touch, so a refresh fired
  // too early has time to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(env.state.token_watch.get(), first);
  // 47 s and 1 s make the 48 s at which the timer is due, 12 s before the 60 s token ends.
  rt::advance(1s);
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() != first; }, 30s));
  EXPECT_EQ(refreshes(), 2);
  EXPECT_NE(env.stored(), first_refresh);
  rt::resume_time();
}

// The program's end (an exit, or the restart into an installed update) while a refresh is on its
// way: the provider has already rotated the refresh token, so the answer must reach the file
// before the program goes, or the next run sends the spent token and is refused.
TEST(Ending, ARefreshOnItsWayIsInstalledBeforeTheProgramGoes) {
  ScriptedProvider p;
  p.srv.route("POST", "/token",
              Reply::stalled(800ms, Reply::json(200, R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})")));
  SessionEnv env;
  env.store_plain_token("R1");
  auto refresh = rt::spawn(refresh_session(env.app, env.state.session));
  ASSERT_TRUE(eventually([&] { return !p.token_requests().empty(); }));
  // The exchange is counted while its answer is outstanding; this count is what settle waits on.
  ASSERT_EQ(env.session().exchanges(), 1);
  // Blocks until the exchange is over and its tokens are installed, at most for kSettleBound, and
  // returns true if that worked. It also marks the session as ending, which the second half of the
  // test relies on.
  EXPECT_TRUE(env.session().settle(kSettleBound));
  EXPECT_EQ(env.stored(), "R2") << "the rotated token is in the file when the program may go";
  EXPECT_EQ(env.state.token_watch.get(), "A2");
  EXPECT_EQ(env.session().exchanges(), 0);
  ASSERT_TRUE(refresh.wait().has_value());

  // Ending: no refresh starts any more, so none can be cut off.
  auto late = rt::spawn(refresh_session(env.app, env.state.session));
  auto delay = late.wait();
  ASSERT_TRUE(delay.has_value());
  EXPECT_EQ(*delay, std::nullopt);
  // Still the one request from before: the late refresh returned without sending R2, which the
  // provider would have spent with nobody left to store its successor.
  EXPECT_EQ(p.token_requests().size(), 1u);
  EXPECT_EQ(env.stored(), "R2");
  EXPECT_TRUE(env.session().settle(kSettleBound)) << "nothing under way: at once";
}

TEST(Ending, TheNextRunRefreshesWithTheRotatedTokenAtTheRealProvider) {
  DevPeers peers;
  peers.export_env();
  auto minted = from_json(peers.mint_tokens());
  ASSERT_TRUE(minted.refresh_token);
  SessionEnv first;
  first.store_plain_token(*minted.refresh_token);
  // The first run starts its launch refresh and ends at once (the update restart).
  auto launch = rt::spawn(refresh_session(first.app, first.state.session));
  // The exchange can be over before the first poll sees it counted, so a changed token in the file
  // is accepted as well; waiting for the count alone could miss it.
  ASSERT_TRUE(eventually([&] { return first.session().exchanges() == 1 || first.stored() != minted.refresh_token; }));
  ASSERT_TRUE(first.session().settle(kSettleBound));
  ASSERT_TRUE(launch.wait().has_value());
  const auto handed_on = first.stored();
  ASSERT_TRUE(handed_on);
  EXPECT_NE(handed_on, minted.refresh_token) << "the provider rotated it";

  // The next run reads what the first one left.
  SessionEnv next;
  // The second environment is separate from the first, so the token is carried over by hand, as
  // the file would carry it between two runs.
  next.store_plain_token(*handed_on);
  ulo::log::Capture cap;
  auto again = rt::spawn(refresh_session(next.app, next.state.session));
  auto delay = again.wait();
  ASSERT_TRUE(delay.has_value());
  EXPECT_TRUE(delay->has_value()) << "a timer for the next refresh";
  EXPECT_FALSE(cap.contains("refresh refused"));
  EXPECT_TRUE(next.state.token_watch.get().has_value());
  // Looks at the token calls of both runs: a spent refresh token sent by the second one would
  // stand in the provider's log as a call that failed.
  for (auto& e : peers.provider_events("token"))
    EXPECT_TRUE(e.value("ok", false)) << e.dump();
}
