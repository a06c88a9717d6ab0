// Events: their bodies at the local analytics receiver, the request's form, the delivery's
// outcome for each kind of answer, and identify.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "analytics/analytics.hpp"
#include "analytics/support.hpp"
#include "runtime/log.hpp"
#include "support/test_server.hpp"

namespace ulo_test {
namespace {

using ulo::analytics::Analytics;
namespace rt = ulo::rt;
using namespace std::chrono_literals;

// Builds the expected body by hand with its members in sorted order. `props` is inserted as it is,
// so the caller must pass it already sorted and without the outer braces.
std::string body_text(const std::string& distinct, const std::string& event, const std::string& props) {
  return R"({"api_key":")" + kTestKey + R"(","distinct_id":")" + distinct + R"(","event":")" + event +
         R"(","properties":{)" + props + "}}";
}

TEST(AnalyticsEvents, BodiesReachTheReceiverWithSortedKeysAndTheIds) {
  Receiver rx;
  // The install id comes first and the distinct id second. They differ here, so the bodies show
  // which of them is sent as "distinct_id".
  auto a = std::make_shared<Analytics>("11111111-2222-4333-8444-555555555555", "300000000000000100", rx.settings());
  struct Case {
    std::string event;
    nlohmann::json props;
    std::string expected_props;
  };
  // nlohmann turns a list of pairs that start with a string into an object. The callers' keys are
  // deliberately out of order in places: {"to", "from"} must arrive as "from", "to", and "Zed"
  // before "on" because capitals sort first.
  const std::vector<Case> cases = {
      {"app launched", {{"signed_in", false}}, common_props() + R"(,"signed_in":false)"},
      {"sign in started", nlohmann::json::object(), common_props()},
      {"sign in failed", {{"reason", "timeout"}}, common_props() + R"(,"reason":"timeout")"},
      {"stream failed",
       {{"reason", "dropped"}, {"mode", "meeting"}},
       common_props() + R"(,"mode":"meeting","reason":"dropped")"},
      {"update installed", {{"to", "0.2.0"}, {"from", "0.1.0"}}, common_props() + R"(,"from":"0.1.0","to":"0.2.0")"},
      {"hotkeys changed",
       {{"reset", false}, {"key", "Alt+Space"}, {"action", "listen"}},
       common_props() + R"(,"action":"listen","key":"Alt+Space","reset":false)"},
      // The program's own members replace the caller's; "$"-keys sort before letters.
      {"compact changed",
       {{"on", true}, {"$os", "Windows"}, {"$lib", "x"}, {"Zed", 1}},
       common_props() + R"(,"Zed":1,"on":true)"},
      // Properties that are no object contribute nothing.
      {"mic failed", nlohmann::json::array({1, 2}), common_props()},
      {"signed out", "text", common_props()},
  };
  for (auto& c : cases) {
    auto h = ulo::analytics::capture(a, c.event, c.props);
    // Waiting for each delivery before the next capture keeps the arrival order equal to the
    // table's, which the comparison by index below relies on.
    EXPECT_EQ(h.wait(), std::optional<bool>(true)) << c.event;
  }
  ASSERT_TRUE(rx.wait_for(cases.size()));
  auto bodies = rx.bodies();
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(bodies[i], body_text("300000000000000100", cases[i].event, cases[i].expected_props));
  auto rec = rx.records().front();
  EXPECT_EQ(rec.at("headers").at("content-type"), "application/json");
}

TEST(AnalyticsEvents, TheRequestCarriesNoAuthorizationAndTheKeyOnlyInTheBody) {
  TestServer srv;
  srv.route("POST", "/i/v0/e/", Reply::json(200, R"({"status":1})"));
  auto a = std::make_shared<Analytics>("inst", "inst", settings_for(srv.base_url()));
  ASSERT_EQ(a->capture("sign in completed", nlohmann::json::object()).wait(), std::optional<bool>(true));
  // Stops the test here if nothing arrived, since the next line takes the first request.
  ASSERT_EQ(srv.request_count(), 1u);
  auto r = srv.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/i/v0/e/");
  EXPECT_FALSE(r.header("authorization"));
  EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
  // With the exact target checked above, this leaves the body as the one place where the key
  // appears.
  for (auto& [name, value] : r.headers) EXPECT_EQ(value.find(kTestKey), std::string::npos) << name;
  EXPECT_EQ(r.body, body_text("inst", "sign in completed", common_props()));
}

TEST(AnalyticsEvents, OnlyATwoHundredAnswerCountsAsDelivered) {
  struct Case {
    int status;
    bool delivered;
  };
  // Redirects are answers but no delivery (they are not followed either).
  const std::vector<Case> cases = {{200, true},  {201, true},  {202, true},  {204, true},  {299, true},
                                   {301, false}, {302, false}, {304, false}, {307, false}, {308, false},
                                   {400, false}, {401, false}, {404, false}, {413, false}, {500, false},
                                   {503, false}, {599, false}, {600, false}, {999, false}};
  for (auto& c : cases) {
    TestServer srv;
    Reply reply = Reply::empty(c.status);
    // The redirect leads back to the same server, and the GET route below would answer 200. A
    // client that followed a 302 would therefore report a delivery and raise the request count to
    // 2, and both checks would notice.
    if (c.status >= 300 && c.status < 400) reply = std::move(reply).with_header("Location", srv.url("/i/v0/e/"));
    srv.route("POST", "/i/v0/e/", reply);
    srv.route("GET", "/i/v0/e/", Reply::empty(200));
    auto a = std::make_shared<Analytics>("i", "i", settings_for(srv.base_url()));
    EXPECT_EQ(a->capture("app launched", {{"signed_in", true}}).wait(), std::optional<bool>(c.delivered)) << c.status;
    EXPECT_EQ(srv.request_count(), 1u) << c.status;
  }
}

TEST(AnalyticsEvents, TheReceiverRefusingAnEventIsNoDelivery) {
  Receiver rx;
  auto a = std::make_shared<Analytics>("i", "i", rx.settings());
  rx.set_status(500);
  EXPECT_EQ(a->capture("app launched", {{"signed_in", false}}).wait(), std::optional<bool>(false));
  // The same state is used again, so a refused event does not stop later ones from being
  // delivered.
  rx.set_status(204);
  EXPECT_EQ(a->capture("app launched", {{"signed_in", false}}).wait(), std::optional<bool>(true));
}

TEST(AnalyticsEvents, AStalledServiceIsNoDeliveryOnceTheBoundPassedAndNothingIsLoggedAtInfo) {
  TestServer srv;
  srv.route("POST", "/i/v0/e/", Reply::hang());
  auto a = std::make_shared<Analytics>("i", "i", settings_for(srv.base_url(), 300ms));
  ulo::log::Capture logged;
  // The result is false and not an empty optional: running out of time is an ordinary end of the
  // delivery, not a failed task.
  EXPECT_EQ(a->capture("app launched", {{"signed_in", false}}).wait(), std::optional<bool>(false));
  EXPECT_EQ(srv.request_count(), 1u);
  // The failure line is at the debug level, which the logger does not write.
  EXPECT_TRUE(logged.lines().empty()) << logged.lines().front().message;
}

TEST(AnalyticsEvents, NoServerIsNoDelivery) {
  // A port that was just free: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind. getsockname then reads back
  // which one it was, in network byte order, hence the ntohs below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto a = std::make_shared<Analytics>("i", "i", settings_for(url));
  ulo::log::Capture logged;
  // With nothing listening on that port the connection fails, which counts as not delivered, like
  // a refusing answer.
  EXPECT_EQ(a->capture("app launched", {{"signed_in", false}}).wait(), std::optional<bool>(false));
  EXPECT_TRUE(logged.lines().empty());
}

TEST(AnalyticsEvents, WithoutAStateNothingIsSentAndTheHandleSaysTrue) {
  TestServer srv;
  srv.route("POST", "/i/v0/e/", Reply::empty(200));
  std::shared_ptr<Analytics> none;
  // True here means only that there was nothing to deliver, so the request count at the end is
  // what proves that nothing was sent.
  EXPECT_EQ(ulo::analytics::capture(none, "app launched", {{"signed_in", false}}).wait(), std::optional<bool>(true));
  ulo::analytics::identify(none, "s");  // changes nothing, sends nothing
  // The same holds one level lower: without an event post_event gives true and leaves the working
  // server alone.
  EXPECT_EQ(rt::block_on(ulo::analytics::post_event(std::nullopt, settings_for(srv.base_url()))), true);
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST(AnalyticsEvents, IdentifySendsOnlyWhenTheIdChangesAndCarriesTheInstallId) {
  Receiver rx;
  auto a = std::make_shared<Analytics>("inst-1", "inst-1", rx.settings());
  // An event built before identify keeps the id it was built with, whenever it is posted.
  auto before = a->build_event("sign in completed", nlohmann::json::object());
  // Four calls make three events, because the second one repeats the current id. Each comparison
  // is with the id set last, not with the install id.
  a->identify("Sub-A");
  a->identify("Sub-A");  // the same subject: nothing
  a->identify("sub-a");  // another subject (letter case counts)
  a->identify("sub-b");  // a second account without a sign-out
  EXPECT_EQ(before.at("distinct_id"), "inst-1");
  EXPECT_EQ(a->distinct_id(), "sub-b");
  EXPECT_EQ(a->install_id(), "inst-1");
  ASSERT_TRUE(rx.wait_for(3));
  // Three events have arrived by now; the pause lets a wrong fourth one show up before the count.
  std::this_thread::sleep_for(200ms);
  auto bodies = rx.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  std::sort(bodies.begin(), bodies.end());  // independent tasks arrive in any order
  // The anonymous id is the install id in all three events, also when one account directly follows
  // another. "$anon_distinct_id" sorts before "$app_version", so it goes in front of the common
  // properties.
  const std::string props = R"("$anon_distinct_id":"inst-1",)" + common_props();
  std::vector<std::string> want = {body_text("Sub-A", "$identify", props), body_text("sub-a", "$identify", props),
                                   body_text("sub-b", "$identify", props)};
  // Both lists are sorted the same way, so the comparison checks the set of bodies and not their
  // order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bodies, want);
}

}  // namespace
}  // namespace ulo_test
