// The session keeper, token installation, the stored token, the fresh-token rule and the
// account follower, against a scripted provider on loopback.
#include <gtest/gtest.h>

#include "lib/session/session.hpp"
#include "platform/secret_store.hpp"
#include "session/fixture.hpp"
#include "support/test_server.hpp"

using namespace ulo_lib;
using namespace ulo_test;
using namespace std::chrono_literals;
namespace rt = ulo::rt;
namespace fs = std::filesystem;

namespace {

Reply tokens_reply(const std::string& access, const std::string& refresh, std::uint64_t expires_in = 3600) {
  return Reply::json(
      200, nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", expires_in}}.dump());
}

std::string form_value(const std::string& body, const std::string& name) {
  auto pairs = ulo::enc::form_decode(body);
  if (pairs)
    for (auto& [k, v] : *pairs)
      if (k == name) return v;
  return {};
}

// The browser answers every sign-in at once with "access_denied", so sign-ins end quickly.
void deny_every_sign_in(SessionApp& app) {
  app.on_open([](const std::string& url) {
    std::thread([url] {
      auto u = ulo::enc::parse_url(url);
      std::string redirect, state;
      auto pairs = ulo::enc::form_decode(u->query.value_or(""));
      for (auto& [k, v] : *pairs)
        if (k == "redirect_uri") redirect = v;
        else if (k == "state") state = v;
      ulo::http::Request req;
      req.url = redirect + "?error=access_denied&state=" + state;
      req.use_proxy = false;
      (void)ulo::http::send_blocking(req);
    }).detach();
  });
}

oidc::TokenResponse answer(std::string access, std::optional<std::string> refresh, std::optional<nlohmann::json> claims,
                           std::uint64_t e = 60) {
  oidc::TokenResponse t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  if (claims) t.id_token = jwt_with(*claims);
  t.expires_in = e;
  return t;
}

}  // namespace

TEST(RefreshDelay, Table) {
  const std::pair<std::uint64_t, std::int64_t> table[] = {
      {3600, 2880}, {300, 240}, {60, 48}, {50, 40}, {20, 10}, {12, 5}, {8, 5}, {0, 5},
  };
  for (auto [e, d] : table) EXPECT_EQ(refresh_delay(e).count(), d) << "E = " << e;
  // No overflow at the top: a delay far beyond any run, whose deadline the clock can still hold.
  EXPECT_GE(refresh_delay(UINT64_MAX).count(), std::int64_t(3'000'000'000));
  auto far = rt::sleep_for(refresh_delay(UINT64_MAX));
  EXPECT_GT(far.deadline(), rt::now());
}

TEST(StoredToken, ReadsTrimmedPlainTextAndRefusesWhatIsNotAToken) {
  SessionEnv env;
  EXPECT_EQ(env.stored(), std::nullopt) << "no file";
  env.store_plain_token("  rt-1\n");
  EXPECT_EQ(env.stored(), "rt-1");
  env.store_plain_token(" \t\r\n ");
  EXPECT_EQ(env.stored(), std::nullopt) << "white space only";
  env.store_plain_token("\xff\xfe garbage");
  EXPECT_EQ(env.stored(), std::nullopt) << "not UTF-8";
  // A sealed file whose key this user does not have never passes for a token.
  std::string key(32, 'k');
  env.store_plain_token(ulo::platform::seal_with_key(key, "rt-sealed"));
  EXPECT_EQ(env.stored(), std::nullopt);
  EXPECT_EQ(ulo::platform::open_with_key(key, ulo::platform::seal_with_key(key, "rt-sealed")), "rt-sealed");
  remove_refresh_token(env.token_file());
  EXPECT_FALSE(fs::exists(env.token_file()));
  remove_refresh_token(env.token_file());  // nothing there: nothing happens
}

TEST(StoredToken, SaveMakesAPrivateFolderAndReplacesTheFileWhole) {
  SessionEnv env;
  ASSERT_FALSE(fs::exists(env.dir));
  ASSERT_TRUE(save_refresh_token(env.token_file(), "first"));
  EXPECT_EQ(env.stored(), "first");
  ASSERT_TRUE(save_refresh_token(env.token_file(), "second"));
  EXPECT_EQ(env.stored(), "second");
  EXPECT_EQ(mode_of(env.token_file()), 0600u);
  EXPECT_EQ(mode_of(env.dir), 0700u);
  int files = 0;
  for (auto& e : fs::directory_iterator(env.dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1) << "no temporary file is left behind";

  // A file standing where the folder should be: a warning that never names the token.
  SessionEnv blocked;
  fs::create_directories(blocked.root);
  std::ofstream(blocked.dir) << "not a folder";
  ulo::log::Capture cap;
  EXPECT_FALSE(save_refresh_token(blocked.token_file(), "secret-token-value"));
  EXPECT_TRUE(cap.contains("could not save the refresh token ("));
  EXPECT_TRUE(cap.contains("this run will not stay signed in across a restart"));
  EXPECT_FALSE(cap.contains("secret-token-value"));
}

TEST(ApplyTokens, InstallsEachPartOfTheAnswer) {
  SessionEnv env;
  ulo::log::Capture cap;
  const auto before = WallClock::now();
  ASSERT_TRUE(apply_tokens(*env.app, env.session(),
                           answer("A1", "R1", nlohmann::json{{"sub", "s-1"}, {"email", "a@x"}}, 60),
                           env.session().epoch()));
  EXPECT_EQ(env.state.token_watch.get(), "A1");
  EXPECT_EQ(env.stored(), "R1");
  EXPECT_EQ(mode_of(env.token_file()), 0600u);
  EXPECT_EQ(account_email(env.session()), "a@x");
  auto exp = env.session().expires_at();
  EXPECT_GE(exp, before + 60s);
  EXPECT_LE(exp, WallClock::now() + 60s);
  std::ifstream uid(env.dir / "user-id");
  std::string sub;
  uid >> sub;
  EXPECT_EQ(sub, "s-1");
  EXPECT_EQ(env.app->count("identify:s-1"), 1);
  EXPECT_EQ(env.app->count("drop_stale_user_id:s-1"), 1);
  EXPECT_TRUE(cap.contains("signed in; access token for 60 s"));
  EXPECT_FALSE(cap.contains("R1")) << "the refresh token never reaches the log";

  // Without a refresh token the stored file stays; the user-id file is still written.
  fs::remove(env.dir / "user-id");
  ASSERT_TRUE(apply_tokens(*env.app, env.session(), answer("A2", std::nullopt, nlohmann::json{{"sub", "s-1"}}),
                           env.session().epoch()));
  EXPECT_EQ(env.stored(), "R1");
  EXPECT_TRUE(fs::exists(env.dir / "user-id"));

  // Without an ID token the last one stays and nobody is identified.
  fs::remove(env.dir / "user-id");
  ASSERT_TRUE(apply_tokens(*env.app, env.session(), answer("A3", "R3", std::nullopt), env.session().epoch()));
  EXPECT_EQ(account_email(env.session()), std::nullopt) << "the second answer's ID token had no email";
  EXPECT_TRUE(env.session().last_id_token().has_value());
  EXPECT_EQ(env.app->count("identify:s-1"), 2);
  EXPECT_FALSE(fs::exists(env.dir / "user-id"));
  EXPECT_EQ(env.state.token_watch.get(), "A3");

  // A lifetime past what the clock holds is clamped, not wrapped into the past.
  ASSERT_TRUE(apply_tokens(*env.app, env.session(), answer("A4", std::nullopt, std::nullopt, UINT64_MAX),
                           env.session().epoch()));
  EXPECT_GT(env.session().expires_at(), WallClock::now() + 24h * 365 * 100);
}

TEST(ApplyTokens, AFailedSaveStillSignsThisRunIn) {
  SessionEnv env;
  fs::create_directories(env.root);
  std::ofstream(env.dir) << "a file where the folder goes";
  ulo::log::Capture cap;
  EXPECT_TRUE(
      apply_tokens(*env.app, env.session(), answer("A1", "R1", nlohmann::json{{"sub", "s"}}), env.session().epoch()));
  EXPECT_EQ(env.state.token_watch.get(), "A1");
  EXPECT_TRUE(cap.contains("could not save the refresh token"));
}

// After a failed save the run keeps its refresh token in memory and goes on refreshing with it
// (before, the token existed nowhere but the failed file, and no refresh was ever tried).
TEST(ApplyTokens, AFailedSaveKeepsRefreshingWithTheTokenInMemory) {
  ScriptedProvider p;
  p.srv.route_seq("POST", "/token", {tokens_reply("A2", "R2"), Reply::json(400, R"({"error":"invalid_grant"})")});
  SessionEnv env;
  OwnRuntime scope;  // ends the keeper and sign-ins before the fixtures above go
  deny_every_sign_in(*env.app);
  fs::create_directories(env.root);
  std::ofstream(env.dir) << "a file where the folder goes";
  ASSERT_TRUE(apply_tokens(*env.app, env.session(), answer("A1", "R1", std::nullopt), env.session().epoch()));
  EXPECT_EQ(env.session().held_refresh_token(), "R1");

  auto delay = rt::block_on(refresh_session(env.app, env.state.session));
  EXPECT_EQ(delay, std::optional(refresh_delay(3600)));
  ASSERT_EQ(p.token_requests().size(), 1u);
  EXPECT_EQ(form_value(p.token_requests()[0].body, "refresh_token"), "R1");
  EXPECT_EQ(env.state.token_watch.get(), "A2");
  EXPECT_EQ(env.session().held_refresh_token(), "R2");  // the rotated one, still not saved

  // A refusal ends the held token as it ends a stored one.
  EXPECT_EQ(rt::block_on(refresh_session(env.app, env.state.session)), std::nullopt);
  EXPECT_EQ(form_value(p.token_requests()[1].body, "refresh_token"), "R2");
  EXPECT_EQ(env.session().held_refresh_token(), std::nullopt);
  EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
  EXPECT_TRUE(env.app->wait_capture("sign in failed"));
  EXPECT_TRUE(eventually([&] { return !env.session().signing_in.load(); }));

  // Once a save works, the file is the one place again.
  fs::remove(env.dir);
  ASSERT_TRUE(apply_tokens(*env.app, env.session(), answer("A3", "R3", std::nullopt), env.session().epoch()));
  EXPECT_EQ(env.session().held_refresh_token(), std::nullopt);
  EXPECT_EQ(env.stored(), "R3");
}

TEST(ApplyTokens, AnAnswerAskedForBeforeASignOutIsDropped) {
  SessionEnv env;
  const auto epoch = env.session().epoch();
  ulo::log::Capture cap;
  sign_out(env.app, env.state.session);
  EXPECT_FALSE(apply_tokens(*env.app, env.session(), answer("A1", "R1", nlohmann::json{{"sub", "s"}}), epoch));
  EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(env.token_file()));
  EXPECT_EQ(env.session().last_id_token(), std::nullopt);
  EXPECT_TRUE(cap.wait_for("sign-out could not reach the Drel account", 20000));  // its network part is over
}

TEST(Refresh, PassingFailuresKeepTheStoredToken) {
  for (int status : {404, 408, 429, 500, 503}) {
    SCOPED_TRACE(status);
    ScriptedProvider p;
    SessionEnv env;
    env.store_plain_token("R1");
    env.state.token_watch.set("A0");
    p.srv.route("POST", "/token", Reply::json(status, R"({"error":"slow_down"})"));
    ulo::log::Capture cap;
    auto delay = rt::block_on(refresh_session(env.app, env.state.session));
    EXPECT_EQ(delay, std::optional(30s));
    EXPECT_EQ(env.stored(), "R1");
    EXPECT_EQ(env.state.token_watch.get(), "A0");
    EXPECT_TRUE(cap.contains("refresh failed (token endpoint answered " + std::to_string(status)));
    EXPECT_TRUE(cap.contains("); trying again in 30 s"));
    EXPECT_EQ(env.app->count("reset_identity"), 0);
    EXPECT_EQ(env.app->captured_count("sign in started"), 0);
    ASSERT_EQ(p.token_requests().size(), 1u);
    EXPECT_EQ(p.token_requests()[0].body, "grant_type=refresh_token&client_id=300000000000000001&refresh_token=R1");
  }
}

TEST(Refresh, ARefusalEndsTheStoredSessionAndSignsInAgain) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    ScriptedProvider p;
    SessionEnv env;
    deny_every_sign_in(*env.app);
    env.store_plain_token("R1");
    env.state.token_watch.set("A0");
    p.srv.route("POST", "/token", Reply::json(status, R"({"error":"invalid_grant"})"));
    ulo::log::Capture cap;
    auto delay = rt::block_on(refresh_session(env.app, env.state.session));
    EXPECT_EQ(delay, std::nullopt);
    EXPECT_FALSE(fs::exists(env.token_file()));
    EXPECT_EQ(env.state.token_watch.get(), std::nullopt);
    EXPECT_TRUE(cap.contains("refresh refused (token endpoint refused: " + std::to_string(status)));
    EXPECT_EQ(env.app->count("reset_identity"), 1);
    EXPECT_EQ(env.app->captured_count("sign in started"), 1);
    EXPECT_TRUE(env.app->wait_capture("sign in failed"));
    EXPECT_TRUE(eventually([&] { return !env.session().signing_in.load(); }));
  }
}

TEST(Keeper, AWakeDuringARefreshIsNotLost) {
  ScriptedProvider p;
  SessionEnv env;
  OwnRuntime scope;  // ends the keeper and sign-ins before the fixtures above go
  env.store_plain_token("R1");
  p.srv.route_seq("POST", "/token", {Reply::stalled(800ms, tokens_reply("A1", "R2")), tokens_reply("A2", "R3")});
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  ASSERT_TRUE(eventually([&] { return p.token_requests().size() == 1; }));
  env.session().refresh_wake.notify_one();  // while the launch refresh is still on its way
  ASSERT_TRUE(eventually([&] { return p.token_requests().size() == 2; }, 10s));
  // The second refresh used the token the first one stored.
  EXPECT_EQ(form_value(p.token_requests()[1].body, "refresh_token"), "R2");
  EXPECT_TRUE(eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A2"); }));
  EXPECT_TRUE(eventually([&] { return env.stored() == std::optional<std::string>("R3"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.token_requests().size(), 2u) << "one wake-up, one extra refresh";
}

TEST(Keeper, LaunchWithNothingStoredSignsInOnceAndAWakeMakesNoRequest) {
  ScriptedProvider p;
  SessionEnv env;
  OwnRuntime scope;  // ends the keeper and sign-ins before the fixtures above go
  deny_every_sign_in(*env.app);
  PausedTime paused;
  const auto base = rt::pending_sleeps();  // timers of tasks other tests left behind
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  ASSERT_TRUE(env.app->wait_capture("app launched"));
  ASSERT_TRUE(env.app->wait_capture("sign in failed", 20000));
  EXPECT_EQ(env.app->captured()[0].name, "app launched");
  EXPECT_EQ(env.app->captured()[0].payload, R"({"signed_in":false})");
  EXPECT_EQ(env.app->captured_count("sign in started"), 1);
  EXPECT_EQ(env.app->count("report_last_panic"), 1);
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base; }));
  env.session().refresh_wake.notify_one();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rt::pending_sleeps(), base) << "no timer runs without a stored token";
  rt::advance(10min);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p.token_requests().empty());
  rt::resume_time();
}

TEST(Keeper, InstallsTokenAnswersFromTheQueueAndTimesTheNextRefresh) {
  ScriptedProvider p;
  SessionEnv env;
  OwnRuntime scope;  // ends the keeper and sign-ins before the fixtures above go
  env.store_plain_token("R0");
  p.srv.route_seq("POST", "/token", {tokens_reply("A1", "R1", 3600), tokens_reply("A3", "R3", 3600)});
  PausedTime paused;
  const auto base = rt::pending_sleeps();
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A1"); }));
  ASSERT_TRUE(env.app->wait_capture("app launched"));
  EXPECT_EQ(env.app->captured()[0].payload, R"({"signed_in":true})");
  EXPECT_EQ(env.app->captured_count("sign in started"), 0);
  // A sign-in's answer restarts the countdown from its own lifetime (60 s: 48 s).
  ASSERT_TRUE(env.session().token_tx.try_send(SignedIn{answer("A2", "R2", std::nullopt, 60), env.session().epoch()}) ==
              rt::TrySend::Ok);
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A2"); }));
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base + 1; }));
  rt::advance(47s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.token_requests().size(), 1u);
  rt::advance(1s);
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A3"); }));
  EXPECT_EQ(form_value(p.token_requests().back().body, "refresh_token"), "R2");
  rt::resume_time();
}

// A token the file could not take (here the folder; on a desktop a keyring still asking its
// user) is offered to the file again every kLockedRetry, without a refresh, until it is stored.
TEST(Keeper, ATokenTheFileCouldNotTakeIsStoredOnceItCan) {
  ScriptedProvider p;
  SessionEnv env;
  OwnRuntime scope;  // ends the keeper and sign-ins before the fixtures above go
  deny_every_sign_in(*env.app);
  fs::create_directories(env.root);
  std::ofstream(env.dir) << "a file where the folder goes";
  PausedTime paused;
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  ASSERT_TRUE(env.app->wait_capture("sign in failed", 20000));
  const auto base = rt::pending_sleeps();
  ASSERT_TRUE(env.session().token_tx.try_send(SignedIn{answer("A1", "R1", std::nullopt, 3600), env.session().epoch()}) ==
              rt::TrySend::Ok);
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A1"); }));
  EXPECT_EQ(env.session().held_refresh_token(), "R1");
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base + 1; }));
  rt::advance(kLockedRetry);  // still blocked: held, and tried again later
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base + 1; }));
  EXPECT_EQ(env.session().held_refresh_token(), "R1");

  fs::remove(env.dir);
  rt::advance(kLockedRetry);
  ASSERT_TRUE(eventually([&] { return env.stored() == std::optional<std::string>("R1"); }));
  // The keeper lets go of the token just after the file has it.
  EXPECT_TRUE(eventually([&] { return env.session().held_refresh_token() == std::nullopt; }));
  EXPECT_TRUE(p.token_requests().empty()) << "a retried save is not a refresh";
  rt::resume_time();
}

// The runtime's clock stops during a suspend; the token's lifetime runs on the wall clock. After
// a resume the keeper refreshes on time, not when its paused timer runs out.
TEST(Keeper, RefreshesOnTimeByTheWallClockAfterAResume) {
  ScriptedProvider p;
  SessionEnv env;
  OwnRuntime scope;  // ends the keeper and sign-ins before the fixtures above go
  env.store_plain_token("R0");
  p.srv.route_seq("POST", "/token", {tokens_reply("A1", "R1", 3600), tokens_reply("A2", "R2", 3600)});
  PausedTime paused;
  const auto base = rt::pending_sleeps();
  auto keeper = rt::spawn(keep_session(env.app, env.state.session, std::move(env.token_rx)));
  ASSERT_TRUE(eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A1"); }));
  ASSERT_TRUE(env.app->wait_capture("app launched"));
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base + 1; }));
  // The refresh is due 2880 s on. The machine sleeps for 3000 s: the wall clock jumps, the
  // runtime's clock does not; after the resume only the next wall-clock check passes.
  env.shift_wall_clock(3000s);
  rt::advance(kWallCheck);
  bool refreshed = eventually([&] { return env.state.token_watch.get() == std::optional<std::string>("A2"); }, 5s);
  env.shift_wall_clock(-3000s);
  EXPECT_TRUE(refreshed) << "the keeper waits for its paused timer";
  EXPECT_EQ(p.token_requests().size(), 2u);
  rt::resume_time();
}

TEST(FreshToken, ThirtySecondEdgeFiveSecondWaitAndTheTimeOutLine) {
  SessionEnv env;
  auto& s = env.session();
  ulo::log::Capture cap;

  // Signed out: the empty text at once, whatever the expiry says, and no wake-up.
  EXPECT_EQ(rt::block_on(fresh_token(env.state.session)), "");
  EXPECT_FALSE(s.refresh_wake.has_permit());

  env.state.token_watch.set("old");
  s.set_expires_at(WallClock::now() + 31s);
  EXPECT_EQ(rt::block_on(fresh_token(env.app, env.state.token_watch)), "old");
  EXPECT_FALSE(s.refresh_wake.has_permit()) << "31 s left: the keeper is not woken";

  // 30 s left: the keeper is woken, and its new token is taken as soon as it arrives.
  s.set_expires_at(WallClock::now() + 30s);
  auto h = rt::spawn(fresh_token(env.state.session));
  ASSERT_TRUE(eventually([&] { return s.refresh_wake.has_permit(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(h.is_finished());
  env.state.token_watch.set("new");
  EXPECT_EQ(h.wait(), std::optional<std::string>("new"));
  (void)rt::block_poll(s.refresh_wake.notified());  // take the permit back

  // The keeper does not answer: after 5 s the token in hand, with the info line.
  PausedTime paused;
  const auto base = rt::pending_sleeps();
  s.set_expires_at(WallClock::now() - 1s);
  auto late = rt::spawn(fresh_token(env.state.session));
  ASSERT_TRUE(eventually([&] { return rt::pending_sleeps() == base + 1; }));
  rt::advance(4s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(late.is_finished());
  EXPECT_FALSE(cap.contains("the refresh did not finish in time"));
  rt::advance(1s);
  EXPECT_EQ(late.wait(), std::optional<std::string>("new"));
  rt::resume_time();
  EXPECT_TRUE(cap.contains("the refresh did not finish in time; dialling with the token in hand"));

  // A refusal while waiting: the keeper cleared the cell, so the empty text.
  auto refused = rt::spawn(fresh_token(env.state.session));
  ASSERT_TRUE(eventually([&] { return s.refresh_wake.has_permit(); }));
  env.state.token_watch.set(std::nullopt);
  EXPECT_EQ(refused.wait(), std::optional<std::string>(""));
}

// The program's end: a wait for the keeper's refresh ends with the task's group, with the token in
// hand and no time-out line (the keeper has ended and will not answer).
TEST(FreshToken, TheGroupsStopEndsTheWaitForTheRefresh) {
  SessionEnv env;
  auto& s = env.session();
  ulo::log::Capture cap;
  env.state.token_watch.set("old");
  s.set_expires_at(WallClock::now() - 1s);
  rt::TaskGroup group;
  auto waiting = group.spawn([session = env.state.session] { return fresh_token(session); });
  ASSERT_TRUE(eventually([&] { return s.refresh_wake.has_permit(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  group.stop();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }, 2s)) << "the wait outlived the stop";
  EXPECT_EQ(waiting.wait(), std::optional<std::string>("old"));
  EXPECT_FALSE(cap.contains("the refresh did not finish in time"));
}

TEST(AccountFollower, RebuildsTheTrayOnlyWhenSignedInStateOrEmailChanges) {
  SessionEnv env;
  auto follower = rt::spawn(follow_account_email(env.app, env.state.session));
  ASSERT_TRUE(eventually([&] { return env.app->tray_refreshes() == 1; })) << "once at start";
  const auto id_a = jwt_with({{"sub", "1"}, {"email", "a@x"}});
  env.session().set_last_id_token(id_a);
  env.state.token_watch.set("A1");
  ASSERT_TRUE(eventually([&] { return env.app->tray_refreshes() == 2; }));
  env.state.token_watch.set("A2");  // a refresh, same account
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(env.app->tray_refreshes(), 2);
  env.session().set_last_id_token(jwt_with({{"sub", "2"}, {"email", "b@x"}}));
  env.state.token_watch.set("B1");
  ASSERT_TRUE(eventually([&] { return env.app->tray_refreshes() == 3; }));
  ulo::log::Capture cap;
  sign_out(env.app, env.state.session);
  ASSERT_TRUE(eventually([&] { return env.app->tray_refreshes() == 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(env.app->tray_refreshes(), 4);
  EXPECT_TRUE(cap.wait_for("sign-out could not reach the Drel account", 20000));
}
