// The two roads (dropped and selected files) and the local peer's real POST /workspace/files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/files/files.hpp"
#include "lib/session/session.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "session/peers.hpp"
#include "support/fake_app.hpp"
#include "support/test_server.hpp"
#include "upload_support.hpp"

namespace {

using namespace ulo_lib;
using namespace upload_test;
using ulo_test::Reply;
using ulo_test::TestServer;
namespace rt = ulo::rt;
using namespace std::chrono_literals;

// A signed-in (or signed-out) application whose server is `server`.
struct Roads {
  // Must stay above app: members are initialised in this order, and the fake application is built
  // with a pointer to the state.
  AppState state;
  std::shared_ptr<ulo_test::FakeApp> app = std::make_shared<ulo_test::FakeApp>(&state);
  // The variable belongs to the whole process and is not restored, so each new Roads overwrites
  // the address left by the one before. A missing token means signed out, and then no expiry is
  // set; with a token the expiry lies an hour ahead.
  explicit Roads(const std::string& server, std::optional<std::string> token) {
    ::setenv("TOLVEX_SERVER", server.c_str(), 1);
    state.session = make_session(state.token_watch).session;
    state.token_watch.set(token);
    if (token) state.session->set_expires_at(WallClock::now() + 1h);
  }
  // Collects the text of each shown line in event order. Other events are passed over, and a line
  // whose payload lacks "text" throws.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : app->events())
      if (e.name == "ulo:line") out.push_back(nlohmann::json::parse(e.payload).at("text"));
    return out;
  }
};

TEST(UploadRoads, SelectedFilesReturnTheText) {
  TempDir dir;
  TestServer srv;
  srv.route("POST", "/workspace/files", Reply::json(201, stored({"a.txt"})));
  Roads r(srv.base_url(), "tok");
  // One file and one folder go in: the file is sent and the folder is counted as the "(1 skipped)"
  // of the result.
  auto text =
      rt::block_on(upload_selected_files({dir.file("a.txt", "alpha"), dir.folder("d")}, r.app, r.state.token_watch));
  EXPECT_EQ(text, "1 file in workspace: a.txt (1 skipped)");
  ASSERT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer tok");
  EXPECT_TRUE(r.lines().empty());  // the seam job shows it, not the routine
}

TEST(UploadRoads, SignedOutNeedsNoWait) {
  TempDir dir;
  TestServer srv;
  Roads r(srv.base_url(), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::block_on(upload_selected_files({dir.file("a.txt", "x")}, r.app, r.state.token_watch)), "sign in first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // far below the 5 s refresh wait
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST(UploadRoads, ADropOnTheRoundWindowShowsItsLine) {
  TempDir dir;
  TestServer srv;
  srv.route("POST", "/workspace/files", Reply::json(409, "{}"));
  Roads r(srv.base_url(), "tok");
  auto f = dir.file("a.txt", "x");
  on_main_window_drop(r.app, "pages", {f});  // other windows start nothing
  on_main_window_drop(r.app, "notes", {f});
  on_main_window_drop(r.app, "main", {f});
  // The drop call gives the test no result to wait for, so the event is the sign that the upload
  // has ended. The checks after it read the finished outcome.
  ASSERT_TRUE(r.app->wait_event("ulo:line", std::nullopt, 10000));
  // Three drops leave one line and one request, both from the "main" window. The line is the
  // sentence for the routed 409.
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"workspace has too much waiting, remove uploads or hire a worker"}));
  EXPECT_EQ(srv.request_count(), 1u);
  // The text is escaped as JSON, so quotes inside a file name keep the payload parseable.
  EXPECT_EQ(line_payload("a \"b\""), R"({"text":"a \"b\""})");
}

TEST(UploadRoads, ADropOfVanishedPathsShowsNothing) {
  TempDir dir;
  TestServer srv;
  Roads r(srv.base_url(), "tok");
  // Blocking until the routine has finished makes the empty event list meaningful; checked
  // earlier, it could be empty just because nothing had happened yet.
  rt::block_on(upload_dropped_files(r.app, {dir.path / "gone"}));
  EXPECT_TRUE(r.app->events().empty());
}

// The local peer's real endpoint with a real token.
TEST(UploadRoads, TheLocalPeerStoresTheFiles) {
  ulo_test::DevPeers peers({"--speech=tone"});
  std::string token = peers.mint_tokens().at("access_token");
  TempDir dir;
  // These are 8 bytes, counting the newline, the size the peer's log must report for this part.
  auto a = dir.file("notes.md", "# notes\n");
  auto b = dir.file("say \"hi\".txt", "hi");
  std::string text = rt::block_on(workspace_upload({a, dir.folder("sub"), b}, peers.server(), token));
  EXPECT_EQ(text, "2 files in workspace: notes.md, say \"hi\".txt (1 skipped)");
  auto answer = peers.control("GET", "/log?kind=http&path=/workspace/files");
  // Accepts the log either as a bare array or as an object holding it under "records"; an object
  // without that key gives an empty array, which the next assertion reports.
  auto log = answer.is_array() ? answer : answer.value("records", nlohmann::json::array());
  ASSERT_FALSE(log.empty()) << answer.dump();
  // The newest record is last, and the assertion above is what makes back() valid. The folder must
  // leave no part in it.
  auto rec = log.back();
  ASSERT_TRUE(rec.contains("parts")) << rec.dump();
  EXPECT_EQ(rec["parts"], nlohmann::json::parse(R"([{"name":"notes.md","contentType":"text/plain","bytes":8},
                                                    {"name":"say \"hi\".txt","contentType":"text/plain","bytes":2}])"));
  // A refusal the server is told to give.
  peers.control("PUT", "/upload", {{"status", 413}});
  EXPECT_EQ(rt::block_on(workspace_upload({a}, peers.server(), token)),
            "not sent: too large, max 25 MB per file and 20 files");
  // A wrong token is the server's 401.
  peers.control("PUT", "/upload", {{"status", nullptr}});
  // With the forced status cleared, the token decides. A 401 has no sentence of its own, so it
  // takes the general form with the number.
  EXPECT_EQ(rt::block_on(workspace_upload({a}, peers.server(), "wrong")), "upload failed (401)");
}

}  // namespace
