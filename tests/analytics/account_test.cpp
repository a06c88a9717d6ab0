// The account code of the session module driving the real analytics state: installed tokens
// switch the distinct id to the account's subject, sign-out and a refused refresh make a new
// anonymous identity, and the launch after a sign-in starts as the stored subject.
#include <gtest/gtest.h>

#include "analytics/analytics.hpp"
#include "analytics/crash.hpp"
#include "analytics/identity.hpp"
#include "lib/analytics/init.hpp"
#include "analytics/support.hpp"
#include "lib/base/state.hpp"
#include "lib/session/session.hpp"
#include "runtime/encoding.hpp"
#include "runtime/panic.hpp"

namespace ulo_test {
namespace {

namespace an = ulo::analytics;
namespace rt = ulo::rt;
using namespace std::chrono_literals;

// An application handle whose analytics calls go to a real `Analytics`, as start-up wires it.
class AnalyticsApp : public FakeApp {
public:
  using FakeApp::FakeApp;
  std::shared_ptr<an::Analytics> analytics;

  rt::JoinHandle<bool> capture(std::string event, nlohmann::json props) override {
    (void)FakeApp::capture(event, props);  // recorded too
    return an::capture(analytics, std::move(event), std::move(props));
  }
  void identify(const std::string& subject) override { an::identify(analytics, subject); }
  void reset_identity() override { an::reset_identity(analytics, app_dir()); }
  void drop_stale_user_id(const std::string& subject) override { an::drop_stale_user_id(app_dir(), subject); }
  void report_last_panic() override { (void)an::report_last_panic(analytics, app_dir()); }
};

struct Account {
  Receiver rx;
  TempApp t;
  std::unique_ptr<ulo_lib::AppState> state_holder;
  ulo_lib::AppState* st = nullptr;
  std::shared_ptr<AnalyticsApp> app;
  ulo_lib::TokenReceiver token_rx;

  Account() {
    rx.peers().export_env();
    start();
  }
  // A start of the program: a new state and analytics_init over the same folder.
  void start() {
    state_holder = std::make_unique<ulo_lib::AppState>();
    st = state_holder.get();
    auto made = ulo_lib::make_session(st->token_watch);
    st->session = made.session;
    token_rx = std::move(made.token_rx);
    app = std::make_shared<AnalyticsApp>(st, t.dir);
    auto before = rt::take_panic_hook();
    rt::set_panic_hook(before);
    app->analytics = an::analytics_init(*app, rx.settings());
    rt::set_panic_hook(before);
  }
  ulo_lib::oidc::TokenResponse tokens() {
    auto minted = ulo_lib::oidc::read_token_response(rx.peers().mint_tokens().dump());
    EXPECT_TRUE(minted.ok());
    return minted.ok() ? *minted : ulo_lib::oidc::TokenResponse{};
  }
  // The bodies of one event, in arrival order.
  std::vector<nlohmann::ordered_json> events(const std::string& name) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : rx.records())
      if (r.at("body").at("event") == name) out.push_back(r.at("body"));
    return out;
  }
  bool wait_event(const std::string& name, std::size_t n = 1) {
    return eventually([&] { return events(name).size() >= n; });
  }
};

TEST(AnalyticsAccount, SignInSwitchesToTheSubjectAndSignOutToANewInstallId) {
  Account acc;
  const std::string install = acc.app->analytics->install_id();
  ASSERT_EQ(acc.app->analytics->distinct_id(), install);
  const std::string sub = "300000000000000100";  // the development account

  auto tokens = acc.tokens();
  ASSERT_TRUE(ulo_lib::apply_tokens(*acc.app, *acc.st->session, tokens, acc.st->session->epoch()));
  EXPECT_EQ(acc.app->analytics->distinct_id(), sub);
  ASSERT_TRUE(acc.wait_event("$identify"));
  auto identify = acc.events("$identify")[0];
  EXPECT_EQ(identify.dump(), R"({"api_key":")" + kTestKey + R"(","distinct_id":")" + sub +
                                 R"(","event":"$identify","properties":{"$anon_distinct_id":")" + install + R"(",)" +
                                 common_props() + "}}");
  EXPECT_EQ(acc.t.read("user-id"), std::optional<std::string>(sub));
  EXPECT_EQ(acc.t.read("install-id"), std::optional<std::string>(install));

  // The same tokens again (a refresh): no second "$identify".
  ASSERT_TRUE(ulo_lib::apply_tokens(*acc.app, *acc.st->session, tokens, acc.st->session->epoch()));

  // A restart while the refresh token is stored starts as the subject.
  acc.start();
  EXPECT_EQ(acc.app->analytics->distinct_id(), sub);
  EXPECT_EQ(acc.app->analytics->install_id(), install);

  ulo_lib::sign_out(acc.app, acc.st->session);
  ASSERT_TRUE(acc.wait_event("signed out"));
  EXPECT_EQ(acc.events("signed out")[0].at("distinct_id"), sub);  // still the user's
  const std::string fresh = acc.app->analytics->install_id();
  EXPECT_NE(fresh, install);
  EXPECT_EQ(acc.app->analytics->distinct_id(), fresh);
  EXPECT_FALSE(acc.t.exists("user-id"));
  EXPECT_EQ(acc.t.read("install-id"), std::optional<std::string>(fresh));
  (void)acc.app->capture("compact changed", {{"on", true}});
  ASSERT_TRUE(acc.wait_event("compact changed"));
  EXPECT_EQ(acc.events("compact changed")[0].at("distinct_id"), fresh);
  EXPECT_EQ(acc.events("$identify").size(), 1u);
}

TEST(AnalyticsAccount, AStoredUserIdOfAnotherAccountIsDroppedBeforeTheNewTokenIsSaved) {
  Account acc;
  acc.t.write("user-id", "someone-else");
  auto tokens = acc.tokens();
  ASSERT_TRUE(ulo_lib::apply_tokens(*acc.app, *acc.st->session, tokens, acc.st->session->epoch()));
  EXPECT_EQ(acc.t.read("user-id"), std::optional<std::string>("300000000000000100"));

  // The same subject with a line break survives the check and is written bare.
  acc.t.write("user-id", "300000000000000100\n");
  ASSERT_TRUE(ulo_lib::apply_tokens(*acc.app, *acc.st->session, tokens, acc.st->session->epoch()));
  EXPECT_EQ(acc.t.read("user-id"), std::optional<std::string>("300000000000000100"));
}

TEST(AnalyticsAccount, ARefusedRefreshMakesANewAnonymousIdentity) {
  Account acc;
  acc.t.write("refresh-token", "not-a-token-the-provider-knows");
  acc.t.write("user-id", "300000000000000100");
  acc.start();
  ASSERT_EQ(acc.app->analytics->distinct_id(), "300000000000000100");
  const std::string install = acc.app->analytics->install_id();
  auto delay = rt::block_on(ulo_lib::refresh_session(acc.app, acc.st->session));
  EXPECT_EQ(delay, std::nullopt);
  EXPECT_FALSE(acc.t.exists("user-id"));
  EXPECT_NE(acc.app->analytics->install_id(), install);
  EXPECT_EQ(acc.app->analytics->distinct_id(), acc.app->analytics->install_id());
  // The sign-in that follows reports under the new id.
  ASSERT_TRUE(acc.wait_event("sign in started"));
  EXPECT_EQ(acc.events("sign in started")[0].at("distinct_id"), acc.app->analytics->install_id());
}

}  // namespace
}  // namespace ulo_test
