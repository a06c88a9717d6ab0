// The browser sign-in against the real OpenID Connect provider of tools/devserver, driven by a
// scripted browser; a few outcomes that the real provider cannot produce use a scripted one.
#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// Returns a connected socket that the caller must close, or -1 when nothing accepts the
// connection. inet_pton resolves no names, so the URL has to carry a dotted IPv4 host, as the
// loopback redirect does.
int connect_to(const std::string& url) {
  auto [host, port] = host_port(url);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the reason of the first "sign in failed" event, so in a test with two failures the second
// goes unread. An event without the member gives "?", which keeps it apart from having found no
// event.
std::string reason_of_failure(const SessionApp& app) {
  for (auto& e : app.captured())
    if (e.name == "sign in failed") return nlohmann::json::parse(e.payload).value("reason", "?");
  return "";
}

// A signed-out program with the real provider and its keeper running.
struct RealSignIn : ::testing::Test {
  DevPeers peers;
  SessionEnv env;
  BrowserThread browser;
  BrowserScript script;
  rt::JoinHandle<void> keeper;

  // This body runs after peers and env are both built, so the exported provider settings override
  // whatever env's construction may have left in the process environment.
  RealSignIn() {
    peers.export_env();
    script.login = peers.login();
    script.password = peers.password();
  }
  // The script is read when the page opens, not here, so a test may still fill in its hooks after
  // this call, but it must do so before the sign-in starts.
  void browse_on_open() {
    env.app->on_open([this](const std::string& url) { browser.start(url, script); });
  }
  // Moves the receiving end of the token queue into the keeper. Call it at most once in a test,
  // and do not read env.token_rx afterwards.
  void start_keeper() { keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx))); }
  // Blocks until the browser thread reports. If it never does, the failure is recorded and an
  // empty result comes back, so the caller's own checks still run instead of reading an empty
  // optional.
  BrowserResult browsed() {
    auto r = browser.wait();
    EXPECT_TRUE(r.has_value()) << "the browser did not finish";
    return r.value_or(BrowserResult{});
  }
  // The ASSERT returns from this helper only: after a failed wait the calling test is marked as
  // failed but carries on with its next line.
  void wait_done() {
    ASSERT_TRUE(eventually([&] { return !env.session().signing_in.load(); }, 60s));
  }
};

}  // namespace

// Follows one sign-in from end to end: the keeper starts it, the browser brings the code back, the
// task exchanges it and queues the tokens, and the keeper installs them. Those steps run on
// different threads, hence the waits between the checks.
TEST_F(RealSignIn, FullSignInDeliversTokensAndKeepsTheRefreshToken) {
  browse_on_open();
  ulo::log::Capture cap;
  start_keeper();  // nothing stored: the keeper starts the sign-in itself
  auto r = browsed();
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, oidc::signed_in_page() + "#sub=300000000000000100");

  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get().has_value(); }, 30s));
  EXPECT_EQ(account_email(env.session()), peers.login());
  ASSERT_TRUE(eventually([&] { return fs::exists(env.token_file()); }));
  // Only the owner may read the refresh token: the mode is checked on the file and on its
  // directory, since either one alone could expose it or its name.
  EXPECT_EQ(mode_of(env.token_file()), 0600u);
  EXPECT_EQ(mode_of(env.dir), 0700u);
  auto refresh = env.stored();
  ASSERT_TRUE(refresh.has_value());
  wait_done();

  // What went to the provider: PKCE S256, our loopback redirect, the offline scope.
  auto opened = env.app->opened();
  ASSERT_EQ(opened.size(), 1u);
  auto q = query_of(opened[0]);
  EXPECT_EQ(q["client_id"], peers.client_id());
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "openid email offline_access");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // A SHA-256 digest has 32 bytes, or 256 bits; base64url packs 6 bits in a character, so without
  // padding the challenge takes 43 characters.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // rfind with position 0 matches at the start only, so this is a prefix test. The port after the
  // colon is left open because it differs from run to run.
  EXPECT_EQ(q["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(q["redirect_uri"].ends_with("/callback"));
  EXPECT_EQ(q["state"].size(), 36u);

  EXPECT_EQ(env.app->lines(), (std::vector<std::string>{"Sign in in your browser", "Signed in"}));
  EXPECT_EQ(env.app->captured_count("sign in started"), 1);
  EXPECT_EQ(env.app->captured_count("sign in completed"), 1);
  EXPECT_EQ(env.app->count("identify:300000000000000100"), 1);
  EXPECT_TRUE(cap.contains("opening the Drel account sign-in in the browser"));
  // The capture began before the keeper did, so these two checks cover the log of the whole
  // sign-in: neither the refresh token nor the access token may appear in it.
  EXPECT_FALSE(cap.contains(*refresh));
  EXPECT_FALSE(cap.contains(*env.state.token_watch.get()));

  // The stored token is a real one: the provider refreshes with it.
  auto before = env.state.token_watch.get();
  // Wakes the keeper ahead of its timer, so the test need not wait for the access token to near
  // its end.
  env.session().refresh_wake.notify_one();
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() != before; }, 30s));
  EXPECT_NE(env.stored(), refresh) << "the rotated refresh token replaced the old one";
}

// The open handler does nothing, which leaves the first sign-in waiting for its callback with
// signing_in set. The two further calls must then return without a second event or a second page.
TEST_F(RealSignIn, ASecondSignInWhileOneRunsDoesNothing) {
  env.app->on_open([](const std::string&) {});
  sign_in(env.app, env.state.session);
  ASSERT_TRUE(eventually([&] { return !env.app->opened().empty(); }, 30s));
  const std::string first_url = env.app->opened().front();
  sign_in(env.app, env.state.session);
  sign_in(env.app, env.state.session);
  // Nothing signals that an event did not happen, so the test gives a wrongly started sign-in some
  // time to show itself before counting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(env.app->captured_count("sign in started"), 1);
  EXPECT_EQ(env.app->opened().size(), 1u);
  // Completing the very first address shows that the extra calls left its listener and its state
  // intact.
  browser.start(first_url, script);
  auto r = browsed();
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.status, 302);
  wait_done();
  // Finished: the next sign-in starts afresh.
  env.app->on_open([](const std::string&) {});
  sign_in(env.app, env.state.session);
  // Read without a wait, so sign_in must record the start before it returns. The page is opened
  // later by the task, which is why the next check polls.
  EXPECT_EQ(env.app->captured_count("sign in started"), 2);
  EXPECT_TRUE(eventually([&] { return env.app->opened().size() == 2; }, 30s));
}

TEST_F(RealSignIn, SpeculativeConnectionsDoNotEndTheSignIn) {
  // Lives outside the hook so that the idle connection stays open while the real callback arrives;
  // it is closed only after the sign-in is done.
  int silent = -1;
  // Runs when the browser already holds the callback address but has not fetched it, so both
  // connections reach the listener ahead of the real request. A listener that served only its
  // first connection, or waited on a silent one, would never see the code.
  script.before_callback = [&](const std::string& callback) {
    int closed = connect_to(callback);  // opens and gives up at once
    if (closed >= 0) ::close(closed);
    silent = connect_to(callback);  // opens and says nothing
  };
  browse_on_open();
  sign_in(env.app, env.state.session);
  auto r = browsed();
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, oidc::signed_in_page() + "#sub=300000000000000100");
  wait_done();
  EXPECT_EQ(env.app->captured_count("sign in completed"), 1);
  if (silent >= 0) ::close(silent);
}

TEST_F(RealSignIn, TheUserCancellingGivesReasonCancelledAndTheFailurePage) {
  // With consent denied the provider sends the browser back with an error in place of a code,
  // along with the sign-in's state.
  peers.control("PUT", "/provider", {{"consent", "deny"}});
  browse_on_open();
  ulo::log::Capture cap;
  sign_in(env.app, env.state.session);
  auto r = browsed();
  // This error is the browser's own trouble with a request. It stays empty here because the
  // refusal is still a properly answered page.
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, oidc::failure_page());
  wait_done();
  EXPECT_EQ(reason_of_failure(*env.app), "cancelled");
  EXPECT_TRUE(cap.contains("sign-in did not finish: the sign-in was refused: access_denied"));
  EXPECT_EQ(env.app->lines().back(), "Sign-in did not finish");
  EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
}

// Any local process can find the listener's port while the browser is away: a favicon, a forged
// state, a provider error without the state, on any path, must not end the user's sign-in.
TEST_F(RealSignIn, OtherRequestsToThePortGetA404AndTheRealCallbackStillSignsIn) {
  std::vector<std::pair<std::string, std::string>> answers;  // target, what came back
  script.before_callback = [&](const std::string& callback) {
    auto q = query_of(callback);
    std::string forged = q["state"];
    // Changing only the case keeps the length and the characters alike, so a comparison that
    // ignored case would take the forged state for the real one.
    for (auto& ch : forged) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Five near misses: no state at all, a wrong state, a wrong state followed by a second state
    // member, a provider error without a state, and the real code under a wrong state on another
    // path.
    for (const std::string& target : std::vector<std::string>{"/favicon.ico", "/callback?code=stolen&state=" + forged,
                               "/callback?code=stolen&state=" + forged + "&state=", "/callback?error=access_denied",
                               "/elsewhere?code=" + q["code"] + "&state=" + forged}) {
      int fd = connect_to(callback);
      if (fd < 0) {
        answers.emplace_back(target, "no connection");
        continue;
      }
      timeval bound{10, 0};  // a listener that answers nothing must not hold the test
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::string got;
      char buf[1024];
      // Reads until the listener closes the connection (0) or the receive timeout strikes (-1).
      // The request does not ask for a close, so the listener has to end the connection itself for
      // this to finish early.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      answers.emplace_back(target, got);
    }
  };
  browse_on_open();
  ulo::log::Capture cap;
  sign_in(env.app, env.state.session);
  auto r = browsed();
  ASSERT_TRUE(r.error.empty()) << r.error;
  // The hook fills answers on the browser's side, so they are read only after browsed() has
  // returned. The fixed count catches a hook that never ran, which would leave the loop below with
  // nothing to check.
  ASSERT_EQ(answers.size(), 5u);
  // Compares the whole raw answer, status line and headers included, so each wrong request gets
  // the same bytes and nothing tells the sender which part was wrong.
  for (auto& [target, got] : answers) EXPECT_EQ(got, oidc::not_found_answer()) << target;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, oidc::signed_in_page() + "#sub=300000000000000100");
  wait_done();
  EXPECT_EQ(env.app->captured_count("sign in completed"), 1);
  EXPECT_EQ(env.app->captured_count("sign in failed"), 0);
  EXPECT_FALSE(cap.contains("sign-in did not finish"));
  EXPECT_EQ(peers.provider_events("token").size(), 1u) << "only the real code was exchanged";
}

// The state is what makes the callback the browser's: sent back to another path, it still signs in.
TEST_F(RealSignIn, TheCallbackOnAnotherPathSignsIn) {
  // Replaces the 9 characters of "/callback" and leaves the question mark and the query alone:
  // "/callback?code=c&state=s" becomes "/other/path?code=c&state=s". An address without that path
  // passes through unchanged.
  script.rewrite_callback = [](std::string callback) {
    auto at = callback.find("/callback?");
    return at == std::string::npos ? callback : callback.replace(at, 9, "/other/path");
  };
  std::string fetched;
  // Keeps the address that is really fetched, so the test can prove that the rewrite took place
  // and did not pass by accident on the usual path.
  script.before_callback = [&](const std::string& target) { fetched = target; };
  browse_on_open();
  sign_in(env.app, env.state.session);
  auto r = browsed();
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_NE(fetched.find("/other/path?"), std::string::npos) << fetched;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, oidc::signed_in_page() + "#sub=300000000000000100");
  wait_done();
  EXPECT_EQ(env.app->captured_count("sign in completed"), 1);
  EXPECT_EQ(peers.provider_events("token").size(), 1u);
}

// The sign-in fails before any page is opened, yet it must still report the failure and clear
// signing_in, or no later attempt could start in this process.
TEST(SignIn, NotConfiguredOpensNoBrowserAndClearsTheFlag) {
  SessionEnv env;
  ::setenv("ZITADEL_ULO_CLIENT_ID", "", 1);
  ulo::log::Capture cap;
  sign_in(env.app, env.state.session);
  ASSERT_TRUE(env.app->wait_capture("sign in failed"));
  ASSERT_TRUE(eventually([&] { return !env.session().signing_in.load(); }));
  EXPECT_EQ(reason_of_failure(*env.app), "not_configured");
  EXPECT_TRUE(env.app->opened().empty());
  EXPECT_EQ(env.app->lines(), (std::vector<std::string>{"Sign-in did not finish"}));
  EXPECT_TRUE(cap.contains("sign-in did not finish: no Drel account configured in this build"));
  sign_in(env.app, env.state.session);
  // A second start is counted only if the first failure cleared the flag; with signing_in still
  // set the call would have done nothing.
  EXPECT_EQ(env.app->captured_count("sign in started"), 2);
  // Waits for the second failure before the variable is put back below. The environment belongs to
  // the whole process, so restoring it earlier could change what the running task sees.
  EXPECT_TRUE(eventually([&] { return env.app->captured_count("sign in failed") == 2; }));
  ::setenv("ZITADEL_ULO_CLIENT_ID", "300000000000000001", 1);
}

namespace {
// What the browser of `come_back_with_code` saw; written by its thread, read once `done` is set.
struct Comeback {
  long status = 0;
  std::string location;
  std::string body;
  std::string error;  // what the request itself failed with, if it did
  std::atomic<bool> done{false};
};

// A browser that goes straight back to the listener with a code and the sign-in's own state.
// Only the sign-in's page comes back: a sign-out opens the provider's end-session page too, and
// answering that one as well would overwrite what the sign-in's own answer left.
void come_back_with_code(SessionApp& app, std::shared_ptr<Comeback> out) {
  app.on_open([out](const std::string& url) {
    auto q = query_of(url);
    if (!q.count("redirect_uri")) return;
    // The request runs on its own detached thread so that the open handler returns to the sign-in
    // at once. That thread may outlive the test body, so it shares ownership of the result and
    // copies the query.
    std::thread([q, out]() mutable {
      BrowserScript none;
      auto target = q["redirect_uri"] + "?code=the-code&state=" + q["state"];
      ulo::http::Request req;
      req.url = target;
      // The listener is on the loopback address of this machine, which a proxy from the
      // environment could not reach.
      req.use_proxy = false;
      auto r = ulo::http::send_blocking(req);
      if (r) {
        out->status = r->status;
        out->location = r->header("location").value_or("");
        out->body = r->body;
      } else {
        out->error = r.error().message();
      }
      // Set last, after either branch: the atomic store publishes the plain fields written before
      // it, so a reader that has seen done may read them without a lock.
      out->done = true;
    }).detach();
  });
}
}  // namespace

TEST(SignIn, TheSubjectIsPercentEncodedInTheSignedInAddress) {
  ScriptedProvider idp;
  SessionEnv env;
  // A subject with a space, a slash, a two-byte UTF-8 letter, a hash and a line break followed by
  // a header. Sent raw, the line break would end the Location header and add a cookie of its own.
  const std::string sub = "a b/\xC3\xA9#\r\nSet-Cookie: x=1";
  idp.srv.route(
      "POST", "/token",
      Reply::json(
          200,
          nlohmann::json{{"access_token", "A"}, {"expires_in", 60}, {"id_token", jwt_with({{"sub", sub}})}}.dump()));
  auto out = std::make_shared<Comeback>();
  come_back_with_code(*env.app, out);
  sign_in(env.app, env.state.session);
  ASSERT_TRUE(env.app->wait_capture("sign in completed", 20000));
  ASSERT_TRUE(eventually([&] { return out->done.load(); }));
  EXPECT_EQ(out->status, 302);
  // Byte by byte: the space becomes %20, the slash %2F, C3 A9 becomes %C3%A9, the hash %23, CR LF
  // %0D%0A, the colon %3A and the equals sign %3D, while letters, digits and the hyphen stay.
  EXPECT_EQ(out->location, oidc::signed_in_page() + "#sub=a%20b%2F%C3%A9%23%0D%0ASet-Cookie%3A%20x%3D1");

  // The exchange carried the code, our redirect and the verifier of the challenge we sent.
  std::optional<Recorded> exchange;
  for (auto& r : idp.srv.requests())
    if (r.path == "/token") exchange = r;
  ASSERT_TRUE(exchange);
  // The form body has the syntax of a query string, so a dummy address in front lets query_of
  // decode it.
  auto form = query_of("http://x/?" + exchange->body);
  auto sent = query_of(env.app->opened().at(0));
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["redirect_uri"], sent["redirect_uri"]);
  EXPECT_EQ(oidc::pkce_challenge(form["code_verifier"]), sent["code_challenge"]);

  // The tokens wait on the queue for the keeper; nothing was installed here.
  EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
  std::optional<SignedIn> queued;
  // No keeper runs in this test, so the test itself takes the tokens off the queue. try_recv
  // removes the item, hence the assignment inside the predicate to keep it.
  ASSERT_TRUE(eventually([&] { return (queued = env.token_rx.try_recv()).has_value(); }));
  EXPECT_EQ(queued->tokens.access_token, "A");
}

TEST(SignIn, ARefusedExchangeAndATimeOutEndWithTheirReasons) {
  {
    ScriptedProvider idp;
    SessionEnv env;
    idp.srv.route("POST", "/token", Reply::json(400, R"({"error":"invalid_grant"})"));
    auto out = std::make_shared<Comeback>();
    come_back_with_code(*env.app, out);
    sign_in(env.app, env.state.session);
    ASSERT_TRUE(env.app->wait_capture("sign in failed", 20000));
    EXPECT_EQ(reason_of_failure(*env.app), "exchange_failed");
    ASSERT_TRUE(eventually([&] { return out->done.load(); }));
    EXPECT_EQ(out->body, oidc::failure_page());
  }
  {
    ScriptedProvider idp;
    SessionEnv env;
    PausedTime paused;
    const auto base = rt::pending_sleeps();
    sign_in(env.app, env.state.session);
    // Time may be advanced only once the sign-in has registered its timer, one sleep more than
    // before; advancing earlier would leave the later timer with its full time to run.
    ASSERT_TRUE(eventually([&] { return env.app->opened().size() == 1 && rt::pending_sleeps() == base + 1; }));
    auto redirect = query_of(env.app->opened()[0])["redirect_uri"];
    rt::advance(300s);
    ASSERT_TRUE(env.app->wait_capture("sign in failed", 20000));
    rt::resume_time();
    EXPECT_EQ(reason_of_failure(*env.app), "timeout");
    EXPECT_LT(connect_to(redirect), 0) << "the listener is closed";
  }
}

TEST(SignIn, WithFourAnswersQueuedTheTaskWaitsForRoomBeforeClearingTheFlag) {
  ScriptedProvider idp;
  SessionEnv env;
  idp.srv.route("POST", "/token", Reply::json(200, R"({"access_token":"A","expires_in":60})"));
  // Fills the queue with four answers that nobody takes, so the sign-in's own tokens are the fifth
  // and must wait.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(env.session().token_tx.try_send(SignedIn{}), rt::TrySend::Ok);
  auto out = std::make_shared<Comeback>();
  come_back_with_code(*env.app, out);
  sign_in(env.app, env.state.session);
  ASSERT_TRUE(env.app->wait_capture("sign in completed", 20000));
  std::this_thread::sleep_for(200ms);
  // The completion is already reported, but the flag stays set while the tokens have no place in
  // the queue. Taking one answer off makes room and lets the task finish.
  EXPECT_TRUE(env.session().signing_in.load());
  (void)env.token_rx.try_recv();
  ASSERT_TRUE(eventually([&] { return !env.session().signing_in.load(); }));
}

TEST(SignIn, ASignInThatFinishesAfterASignOutDeliversNothing) {
  ScriptedProvider idp;
  SessionEnv env;
  // The provider holds its answer for 800 ms. That is the window in which the sign-out below has
  // to land, after the token request has arrived and before its answer is out.
  idp.srv.route("POST", "/token",
                Reply::stalled(800ms, Reply::json(200, R"({"access_token":"A","refresh_token":"R","expires_in":60})")));
  auto out = std::make_shared<Comeback>();
  come_back_with_code(*env.app, out);
  ulo::log::Capture cap;
  sign_in(env.app, env.state.session);
  ASSERT_TRUE(eventually([&] {
    for (auto& r : idp.srv.requests())
      if (r.path == "/token") return true;
    return false;
  }));
  sign_out(env.app, env.state.session);  // while the code exchange is on its way
  ASSERT_TRUE(env.app->wait_capture("sign in failed", 20000));
  EXPECT_EQ(reason_of_failure(*env.app), "other");
  EXPECT_EQ(env.app->captured_count("sign in completed"), 0);
  ASSERT_TRUE(eventually([&] { return out->done.load(); }));
  EXPECT_EQ(out->body, oidc::failure_page()) << "status " << out->status << "; " << out->error;
  EXPECT_FALSE(env.token_rx.try_recv().has_value()) << "nothing for the keeper to install";
  EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(env.token_file()));
  // The sign-out's own network part is over once it has asked for the discovery document.
  EXPECT_TRUE(eventually([&] {
    // One discovery request belongs to the sign-in and the second to the sign-out, so two show
    // that the background sign-out got that far before the test leaves.
    int n = 0;
    for (auto& r : idp.srv.requests())
      if (r.path == "/.well-known/openid-configuration") ++n;
    return n == 2;
  }));
  EXPECT_TRUE(cap.contains("sign-in did not finish: signed out while this sign-in ran"));
}
