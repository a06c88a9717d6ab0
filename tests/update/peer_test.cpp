// The feed request and the package download against peers on loopback: scripted answers per
// endpoint (tests/support), and the local release feed of tools/devserver serving a package it
// packed and signed with minisign.
#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "session/peers.hpp"
#include "support/test_ca.hpp"
#include "support/test_server.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/update_support.hpp"

namespace {

using namespace ulo_update;
using ulo_test::Reply;
using ulo_test::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the feed check and the package download over loopback, then compares the result, the
// error text and the requests the servers recorded. check() and Download::download() both build an
// updater from UpdaterSettings and block until the asynchronous call is done, so a test steers
// them through routes and settings made beforehand. A feed result has two layers: a failed Result
// is an error, while a good one may hold an empty optional, which means no update. The last test
// takes a release from the local feed through download to the installed folder.
constexpr const char* kFeedPath = "/releases/latest.json";

// Plain http has to be allowed because the servers started without a test CA have http addresses.
// The feed check hands a release's signature back without verifying it, so the key's text doesn't
// matter there; tests that download put the real key in its place. The two-second bounds keep a
// silent peer from holding up the run.
UpdaterSettings loopback_settings(std::vector<std::string> endpoints) {
  UpdaterSettings s;
  s.endpoints = std::move(endpoints);
  s.pubkey = "unused";
  s.allow_http_loopback = true;
  s.feed_timeout = 2s;
  s.feed_connect_timeout = 2s;
  s.download_timeout = 2s;
  s.download_connect_timeout = 2s;
  return s;
}

// The default running version makes 0.2.0 an update and 0.1.0 the same version. The architecture
// is fixed to match the "linux-x86_64" entry of release_body(), whatever machine runs the test. An
// error from make_updater comes back like a failed check, so a test that expects failure should
// also look at the message or the request count.
ulo::Result<std::optional<AvailableUpdate>> check(const UpdaterSettings& s, std::string running = "0.1.0") {
  auto u = make_updater(s);
  if (!u) return u.error();
  return ulo::rt::block_on(check_release_feed(*u, running, "x86_64", BundleType::Unknown));
}

// Both arguments are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
// The text has to begin with its brace: one endpoint case drops that character with substr(1) to
// put a "notes" member in front.
std::string release_body(std::string version, std::string url = "https://r.example/p.tar.gz") {
  return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"c2ln"}}})";
}

TEST(FeedRequest, NoContentIsNoUpdateAndTheRequestCarriesItsHeaders) {
  TestServer srv;
  srv.route("GET", kFeedPath, Reply::empty(204));
  auto r = check(loopback_settings({srv.url(kFeedPath)}));
  ASSERT_TRUE(r) << r.error().chain();
  // The Result is good but the optional inside it is empty: "no update" is an answer, not an
  // error.
  EXPECT_FALSE(*r);
  ASSERT_EQ(srv.request_count(), 1u);
  auto req = srv.requests()[0];
  EXPECT_EQ(req.header("accept"), "application/json");
  EXPECT_EQ(req.header("user-agent"), user_agent());
  EXPECT_FALSE(req.header("authorization"));
}

TEST(FeedRequest, VariablesOfTheAddressAreFilledIn) {
  TestServer srv;
  // The default reply answers whatever path is asked for, so a wrongly filled address shows up in
  // the comparison of the target below and not as a failed check.
  srv.set_default(Reply::empty(204));
  auto s = loopback_settings({srv.base_url() + "/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}"});
  // The plus sign of the version must arrive percent-encoded: "1.2.0+5" becomes "1.2.0%2B5" in the
  // path. Only the outer Result is tested here.
  ASSERT_TRUE(check(s, "1.2.0+5"));
  ASSERT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(srv.requests()[0].target, "/linux/x86_64/1.2.0%2B5?b=unknown");
}

struct EndpointCase {
  std::string name;
  std::vector<Reply> first;   // what the first endpoint answers
  std::vector<Reply> second;  // the second
  // For an error this is a prefix of the message, in which FIRST stands for the first endpoint's
  // address, unknown until its server runs.
  std::string outcome;        // "none", "update" or the start of the error's text
  // Requests the second endpoint must have received: 0 when the first answer ends the check, 1
  // when the check moves on.
  std::size_t second_asked;
};

// The cases fix which answers are final. A failing status, a transport failure, an oversized or
// stalled answer and JSON that is no valid release pass the check on to the second endpoint. A
// 204, a body that can't be decoded as JSON, and a valid release end it, even if that release
// isn't newer or lacks this platform. When both endpoints fail, an earlier transport or release
// error outlives a later bad status: "invalid release then 500" still reports the semver error.
TEST(FeedRequest, EveryEndpointOutcome) {
  const std::vector<EndpointCase> cases = {
      {"503 then 204", {Reply::empty(503)}, {Reply::empty(204)}, "none", 1},
      {"transport failure then 500",
       {Reply::cut_connection()},
       {Reply::empty(500)},
       "error sending request for url (FIRST",
       1},
      {"transport failure then 204", {Reply::cut_connection()}, {Reply::empty(204)}, "none", 1},
      {"500 then 404", {Reply::empty(500)}, {Reply::empty(404)}, std::string(kNoRelease), 1},
      {"invalid release then a valid one",
       {Reply::json(200, R"({"platforms":{}})")},
       {Reply::json(200, release_body("0.2.0"))},
       "update",
       1},
      {"invalid release then 500",
       {Reply::json(200, R"({"version":"x","platforms":{}})")},
       {Reply::empty(500)},
       "invalid semver",
       1},
      {"not JSON ends the check", {Reply::text(200, "<html>")}, {Reply::empty(204)}, "error decoding response body", 0},
      // A body that is not UTF-8 text is not JSON either, wherever the stray byte stands.
      {"a stray byte in a key ends the check",
       {Reply::json(200, "{\"vers\xFFion\":\"0.2.0\"}")},
       {Reply::json(200, release_body("0.2.0"))},
       "error decoding response body",
       0},
      {"a stray byte in the notes ends the check",
       {Reply::json(200, "{\"notes\":\"caf\xE9\"," + release_body("0.2.0").substr(1))},
       {Reply::empty(204)},
       "error decoding response body",
       0},
      {"204 first ends the check", {Reply::empty(204)}, {Reply::json(200, release_body("0.2.0"))}, "none", 0},
      {"answer over its bound then 204",
       {Reply::json(200, std::string(5000, ' ') + "{}")},
       {Reply::empty(204)},
       "none",
       1},
      {"answer over its bound then 404",
       {Reply::json(200, std::string(5000, ' ') + "{}")},
       {Reply::empty(404)},
       "error sending request for url (FIRST",
       1},
      {"stalled then a release", {Reply::hang()}, {Reply::json(200, release_body("0.2.0"))}, "update", 1},
      {"same version is no update", {Reply::json(200, release_body("0.1.0"))}, {Reply::empty(204)}, "none", 0},
      {"newer without an entry",
       {Reply::json(200, R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"https://h/a","signature":"s"}}})")},
       {Reply::empty(204)},
       "None of the fallback platforms `[\"linux-x86_64\"]`",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers for each case, so request counts start at zero and no route is left from the
    // case before.
    TestServer a, b;
    a.route_seq("GET", kFeedPath, c.first);
    b.route_seq("GET", kFeedPath, c.second);
    auto s = loopback_settings({a.url(kFeedPath), b.url(kFeedPath)});
    // The oversized bodies are 5000 blanks plus "{}", 5002 bytes, and so exceed this bound.
    s.feed_max_bytes = 4096;
    // Cuts the hanging reply short. The second endpoint must still have time to answer after that,
    // so the bound can't be one budget shared by both.
    s.feed_timeout = 500ms;
    auto r = check(s);
    if (c.outcome == "none") {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_FALSE(*r);
    } else if (c.outcome == "update") {
      ASSERT_TRUE(r) << r.error().chain();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->version, "0.2.0");
      EXPECT_EQ((*r)->download_url, "https://r.example/p.tar.gz");
      EXPECT_EQ((*r)->signature, "c2ln");
    } else {
      ASSERT_FALSE(r);
      std::string want = c.outcome;
      // The 5 is the length of "FIRST". The address holds the server's port, so the expected text
      // can only be completed here.
      if (auto at = want.find("FIRST"); at != std::string::npos) want.replace(at, 5, a.url(kFeedPath));
      EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().chain();
    }
    EXPECT_EQ(b.request_count(), c.second_asked);
  }
}

TEST(FeedRequest, HttpsOnlyRefusesARedirectToPlainHttp) {
  TestServer plain;
  plain.route("GET", kFeedPath, Reply::json(200, release_body("0.2.0")));
  TestServer tls(ulo_test::TestCa::shared());
  tls.route("GET", kFeedPath, Reply::redirect(plain.url(kFeedPath)));
  // Built by hand, since loopback_settings() would allow plain http and the redirect would then be
  // no test of the refusal.
  UpdaterSettings s;
  s.endpoints = {tls.url(kFeedPath)};
  s.pubkey = "unused";
  // Without the test CA the handshake itself would fail, and the first check would be refused for
  // the wrong reason.
  s.extra_ca_pem = ulo_test::TestCa::shared().ca_pem;
  auto r = check(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("error sending request for url")) << r.error().chain();
  // The refusal must come before the plain server is asked, not after its answer is read.
  EXPECT_EQ(plain.request_count(), 0u);
  // Over https the same feed is read.
  tls.route("GET", kFeedPath, Reply::json(200, release_body("0.2.0")));
  // The same settings now succeed, which shows that the earlier failure came from the redirect and
  // not from the certificate.
  auto ok = check(s);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_TRUE(*ok);
}

// A package signed with a key of the test's own.
class Download : public ::testing::Test {
protected:
  // Must be declared before key, whose initializer uses its path. Members are destroyed in reverse
  // order, so the folder is removed after the key object is gone.
  ulo_test::TempDir dir;
  ulo_test::MinisignKey key{dir.path()};
  TestServer srv;
  std::string package = ulo_test::program_package("#!/bin/sh\n", "0.2.0");
  std::string signature;
  // minisign signs files, not memory, so the package is written out first. The signature covers
  // exactly the bytes in package, which tests then serve whole, halved or altered.
  void SetUp() override {
    ulo_test::write_file(dir / "p.tar.gz", package);
    signature = key.sign(dir / "p.tar.gz");
  }
  // Builds the AvailableUpdate by hand, so the feed is not asked and only requests for the package
  // reach the server. An empty sig selects the fixture's signature, which means an empty signature
  // can't be tested through this helper. The key in the settings passed in is overwritten.
  ulo::Result<std::string> download(UpdaterSettings s, std::string path = "/p.tar.gz", std::string sig = "",
                                    ChunkProgress on_chunk = {}, BodyEnd on_end = {}) {
    s.pubkey = key.pubkey_text();
    auto u = make_updater(s);
    if (!u) return u.error();
    AvailableUpdate up;
    up.version = "0.2.0";
    up.download_url = srv.url(path);
    up.signature = sig.empty() ? signature : sig;
    // The update and the updater are locals of this function; blocking here keeps them alive until
    // the download has finished.
    return ulo::rt::block_on(download_update(up, *u, std::move(on_chunk), std::move(on_end)));
  }
  UpdaterSettings settings() { return loopback_settings({srv.url(kFeedPath)}); }
};

TEST_F(Download, AVerifiedPackageAfterARedirect) {
  srv.route("GET", "/old.tar.gz", Reply::redirect(srv.url("/p.tar.gz")));
  srv.route("GET", "/p.tar.gz", Reply::text(200, package, "application/octet-stream"));
  auto r = download(settings(), "/old.tar.gz");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, package);
  // The last recorded request is the one after the redirect, so the Accept header must be sent
  // again to the new address.
  EXPECT_EQ(srv.requests().back().header("accept"), "application/octet-stream");
}

// A total is decimal digits with at most one leading plus, and it must fit 64 bits. Leading zeros
// are fine, so "007" gives 7, but blanks are not trimmed. One past the largest value gives no
// total instead of wrapping to 0.
TEST(DownloadTotal, TheContentLengthRule) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> total;
  };
  const Row rows[] = {
      {"0", 0},
      {"1234", 1234},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(announced_total(std::string_view(r.value)), r.total) << r.value;
  using H = std::vector<ulo::http::Header>;
  // Header names match in either case, and of two Content-Length headers the first wins: 5, not
  // 10.
  EXPECT_EQ(announced_total(H{{"content-LENGTH", "9"}}), 9u);
  EXPECT_EQ(announced_total(H{{"Content-Length", "5"}, {"Content-Length", "10"}}), 5u);
  EXPECT_EQ(announced_total(H{{"Content-Type", "x"}}), std::nullopt);
}

// The progress callbacks, and a malformed "Content-Length" that never fails the download: each
// value against the real package, signed, from a peer on loopback.
TEST_F(Download, ProgressAndAnyContentLength) {
  const auto size = package.size();
  struct Case {
    const char* what;
    std::vector<std::string> lengths;  // the Content-Length headers sent
    // The total each progress call must report; empty when the header sent is malformed.
    std::optional<std::uint64_t> total;
  };
  const std::vector<Case> cases = {
      {"the right length", {std::to_string(size)}, size},
      {"letters", {"abc"}, std::nullopt},
      {"a minus sign", {"-1"}, std::nullopt},
      {"a blank inside", {"1 2"}, std::nullopt},
      {"a plus sign", {"+5"}, 5},
      {"beyond 64 bits", {"99999999999999999999999"}, std::nullopt},
      {"two headers", {"5", std::to_string(size)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Reply::text(200, package, "application/octet-stream");
    // Lengths are added as raw text, so malformed and repeated headers reach the client as
    // written. A wrong but readable value such as "+5" is reported as total 5, yet the whole
    // package must still arrive.
    for (const auto& v : c.lengths) reply.headers.emplace_back("Content-Length", v);
    srv.route("GET", "/p.tar.gz", std::move(reply));
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int ends = 0;
    // The callbacks capture locals by reference, which is sound because download() returns only
    // after the work is done.
    auto r = download(
        settings(), "/p.tar.gz", "",
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          EXPECT_EQ(ends, 0);  // every chunk comes before the end
          chunks.emplace_back(n, total);
        },
        [&] { ++ends; });
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, package);
    EXPECT_EQ(ends, 1);
    ASSERT_FALSE(chunks.empty());
    std::size_t sum = 0;
    for (const auto& [n, total] : chunks) {
      // An empty chunk must not be reported; the sizes add up to the package's length.
      EXPECT_GT(n, 0u);
      EXPECT_EQ(total, c.total);
      sum += n;
    }
    EXPECT_EQ(sum, size);
  }
  // A failed status gives no progress at all.
  srv.route("GET", "/p.tar.gz", Reply::text(404, "not here"));
  // Both callbacks raise the same counter, so 0 proves that neither ran, although the 404 carries
  // a body.
  int calls = 0;
  auto gone = download(settings(), "/p.tar.gz", "", [&](std::size_t, std::optional<std::uint64_t>) { ++calls; },
                       [&] { ++calls; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(calls, 0);
  // A body cut short of its announced total is a failed download; the end is not reached.
  srv.route("GET", "/p.tar.gz",
            Reply::text(200, package.substr(0, size / 2), "application/octet-stream")
                .with_header("Content-Length", std::to_string(size)));
  int ended = 0;
  // An empty chunk callback is allowed. Half the bytes arrive under the full length, so the
  // failure must be a transport one and not a bad signature.
  auto cut = download(settings(), "/p.tar.gz", "", {}, [&] { ++ended; });
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find<ulo::http::TransportFailure>(), nullptr) << cut.error().chain();
  EXPECT_EQ(ended, 0);
}

TEST_F(Download, StatusesOutsideSuccessNameTheStatus) {
  // 599 has no standard reason phrase, hence the fixed text in its place.
  for (auto [status, text] : std::vector<std::pair<int, std::string>>{
           {404, "404 Not Found"}, {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}}) {
    srv.route("GET", "/p.tar.gz", Reply::empty(status));
    auto r = download(settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Download request failed with status: " + text);
  }
}

TEST_F(Download, APackageLargerThanItsBoundIsRefused) {
  // These bytes don't match the signature either; expecting TooLarge shows that the size bound
  // acts before verification.
  srv.route("GET", "/p.tar.gz", Reply::text(200, std::string(50000, 'x'), "application/octet-stream"));
  auto s = settings();
  s.download_max_bytes = 10000;
  auto r = download(s);
  ASSERT_FALSE(r);
  auto* f = r.error().find<ulo::http::TransportFailure>();
  ASSERT_NE(f, nullptr) << r.error().chain();
  EXPECT_EQ(f->kind, ulo::http::TransportFailure::TooLarge);
}

TEST_F(Download, AStalledDownloadEndsAtItsBound) {
  Reply slow = Reply::text(200, package, "application/octet-stream");
  // The head arrives at once and only the body stalls, so the 300 ms bound must cover reading the
  // body too.
  slow.stall_after_head = 30s;
  srv.route("GET", "/p.tar.gz", std::move(slow));
  auto s = settings();
  s.download_timeout = 300ms;
  auto r = download(s);
  ASSERT_FALSE(r);
  auto* f = r.error().find<ulo::http::TransportFailure>();
  ASSERT_NE(f, nullptr) << r.error().chain();
  EXPECT_EQ(f->kind, ulo::http::TransportFailure::Timeout);
}

TEST_F(Download, ATamperedPackageNeverComesBack) {
  auto tampered = package;
  // Flips one bit of the middle byte. The length stays the same, so the signature is what has to
  // catch it.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  srv.route("GET", "/p.tar.gz", Reply::text(200, tampered, "application/octet-stream"));
  auto r = download(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kVerificationFailed));
}

TEST_F(Download, PlainHttpAddressesNeedTheLoopbackAllowance) {
  srv.route("GET", "/p.tar.gz", Reply::text(200, package, "application/octet-stream"));
  auto s = settings();
  // With an https endpoint, the package's own address is the one plain http address left to
  // refuse.
  s.endpoints = {"https://r.example/releases/latest.json"};
  s.allow_http_loopback = false;
  auto r = download(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(srv.request_count(), 0u);
}

// The local release feed of tools/devserver signs with the key it is given.
TEST(LocalReleaseFeed, ANewerSignedReleaseIsFoundDownloadedAndInstalled) {
  ulo_test::TempDir dir;
  ulo_test::MinisignKey key(dir.path());
  ulo_test::DevPeers peers({"--release-key=" + key.sec.string()});
  EXPECT_EQ(peers.info().at("release_pubkey"), key.pubkey_text());
  const std::string feed = peers.info().at("feed");

  UpdaterSettings s = loopback_settings({feed});
  s.pubkey = key.pubkey_text();
  s.install_root = dir / "data";
  // Nothing released: 204.
  auto none = check(s);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  // An error status of the feed.
  peers.control("PUT", "/feed", {{"status", 503}});
  auto failed = check(s);
  ASSERT_FALSE(failed);
  // With a single endpoint, a bad status leaves no other error to report, so the general "no
  // release" text comes back.
  EXPECT_EQ(failed.error().message(), std::string(kNoRelease));

  peers.control("POST", "/release", {{"version", "0.2.0"}, {"pub_date", "2026-12-16T10:00:00Z"}, {"notes", "n"}});
  // The release just posted also ends the 503 set above; no separate reset is needed.
  auto found = check(s);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  ASSERT_TRUE((*found)->date);
  auto up = make_updater(s);
  auto package = ulo::rt::block_on(download_update(**found, *up));
  ASSERT_TRUE(package) << package.error().chain();
  auto bin = install_update(**found, *package, s);
  ASSERT_TRUE(bin) << bin.error().chain();
  // The link's target is relative to the install root.
  EXPECT_EQ(fs::read_symlink(dir / "data" / "current"), "versions/0.2.0");
  EXPECT_NE(ulo_test::read_file(*bin).find("tolvex 0.2.0"), std::string::npos);

  // Legacy signatures of the feed verify too; another key's do not.
  peers.control("POST", "/release", {{"version", "0.3.0"}, {"legacy", true}});
  auto legacy = check(s);
  // The Result is tested before the optional inside it is read. The check still runs as 0.1.0, so
  // 0.3.0 counts as newer.
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_TRUE(ulo::rt::block_on(download_update(**legacy, *up)));
  // The second name gives separate key files, so the feed's key in the same folder isn't
  // overwritten.
  ulo_test::MinisignKey other(dir.path(), "other");
  s.pubkey = other.pubkey_text();
  // Same release and signature, but a different public key: the error must be the wrong-key one,
  // distinct from that of a tampered package. The temporary updater lives until the full
  // expression ends, after block_on returns.
  auto wrong = ulo::rt::block_on(download_update(**legacy, *make_updater(s)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), std::string(kWrongKey));
}

}  // namespace
