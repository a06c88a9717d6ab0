// A "file" message from the local peer's watch socket lands in the Downloads folder, through the
// real watch ports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "download/task_file.hpp"
#include "lib/session/session.hpp"
#include "lib/watch/watch.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "session/peers.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"

namespace {

using namespace ulo_lib;
namespace fs = std::filesystem;
namespace rt = ulo::rt;
using namespace std::chrono_literals;

// The real ports, with the test's own folder as Downloads.
struct InFolder : WatchPorts {
  WatchPortsPtr real;
  fs::path dir;
  InFolder(WatchPortsPtr r, fs::path d) : real(std::move(r)), dir(std::move(d)) {}
  link::TokenRequest token_request() override { return real->token_request(); }
  rt::Task<void> fetch_pending(bool announce_empty) override { return real->fetch_pending(announce_empty); }
  ulo::Result<fs::path> downloads_dir() override { return dir; }
  void save_task_file(ulo::Result<fs::path> d, std::string name, std::vector<std::uint8_t> bytes) override {
    real->save_task_file(std::move(d), std::move(name), std::move(bytes));
  }
};

TEST(TaskFileFromWatch, LandsInDownloads) {
  ulo_test::DevPeers peers({"--speech=tone"});
  ::setenv("TOLVEX_SERVER", peers.ws().c_str(), 1);
  std::string tmpl = "/tmp/ulo-watch-dl-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl.data());

  AppState state;
  auto app = std::make_shared<ulo_test::FakeApp>(&state);
  state.session = make_session(state.token_watch).session;
  state.token_watch.set(std::string(peers.mint_tokens().at("access_token")));
  state.session->set_expires_at(WallClock::now() + 1h);
  // The watch socket runs on a runtime of the test's own, which ends it before `state` goes.
  ulo_test::OwnRuntime own;
  auto [tx, rx] = rt::channel<turn::Msg>(kMainQueueRoom);
  auto ports = std::make_shared<InFolder>(default_watch_ports(app, state.token_watch, tx), dir);
  auto watch = rt::spawn([app, ws = peers.ws(), tw = state.token_watch, tx = tx, ports]() {
    return watch_socket(app, ws, tw, tx, make_flag(false), std::make_shared<ToldCell>(), ports);
  });

  ulo::log::Capture cap;
  peers.control("POST", "/told",
                nlohmann::json::parse(R"({"steps":[{"file":{"name":"../../etc/report.txt","text":"hello"}}]})"));
  auto saved = dir / "report.txt";
  // The job logs once the file is written, flushed and marked.
  ASSERT_TRUE(cap.wait_for("a task's file saved: " + saved.string() + " (5 bytes)", 20000));
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  auto mark = ulo::platform::read_download_mark(saved);
  if (mark) {
    EXPECT_EQ(*mark, peers.server());
  }
  EXPECT_FALSE(fs::exists(dir.parent_path() / "etc" / "report.txt"));

  EXPECT_TRUE(own.shut_down());
  EXPECT_TRUE(watch.is_finished());
  fs::remove_all(dir);
}

}  // namespace
