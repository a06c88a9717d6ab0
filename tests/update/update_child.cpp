// A stand-in for the program in the update flow tests: it runs one tray check against the feed
// and install folder that its environment names, prints every caption line, and restarts the way
// the program does: exec the active version's program with its own arguments.
//
//   ULO_CHILD_FEED     the feed address (plain http to loopback is allowed here)
//   ULO_CHILD_PUBKEY   base64 of the minisign public-key file
//   ULO_CHILD_ROOT     the install root (versions/, current)
//   ULO_CHILD_VERSION  the running version
//   ULO_CHILD_BUSY     "1": a turn is under way during the check; the main loop then gets one
//                      message that ends at idle, after which it restarts
// Output lines: "line: {text}", "restart_pending: {0|1}", "still running {version}", "restarting".
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/loop.hpp"
#include "lib/update/update.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"
#include "update/install.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

class ChildApp : public ulo_test::FakeApp {
public:
  ChildApp(ulo_lib::AppState* s, std::filesystem::path root, char** argv)
      : FakeApp(s), root_(std::move(root)), argv_(argv) {}
  void emit(std::string_view event, std::string payload) override {
    if (event == "ulo:line") say("line: " + nlohmann::json::parse(payload).at("text").get<std::string>());
    FakeApp::emit(event, std::move(payload));
  }
  void restart() override {
    say("restarting");
    auto target = ulo_update::restart_target(root_);
    if (!target) {
      say("no restart target");
      std::_Exit(3);
    }
    std::vector<char*> args;
    std::string program = target->string();
    args.push_back(program.data());
    for (char** a = argv_ + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::perror("execv");
    std::_Exit(4);
  }

private:
  std::filesystem::path root_;
  char** argv_;
};

}  // namespace

int main(int, char** argv) {
  namespace rt = ulo::rt;
  ulo::log::set_stdout(false);
  const std::filesystem::path root = env("ULO_CHILD_ROOT");
  ulo_lib::AppState state;
  auto [tx, rx] = rt::channel<ulo_lib::turn::Msg>(ulo_lib::kMainQueueRoom);
  state.msg_tx = tx;
  state.page_listens->store(true);  // the round window's page is up
  auto app = std::make_shared<ChildApp>(&state, root, argv);

  ulo_lib::LoopConfig config = ulo_lib::loop_config_from_state(
      app, ulo_lib::make_flag(false), ulo_lib::make_flag(false), std::make_shared<ulo_lib::ToldCell>());
  config.server = "ws://127.0.0.1:1";
  config.version = env("ULO_CHILD_VERSION");
  config.rx = std::move(rx);
  auto busy = config.busy;
  auto restart_pending = config.restart_pending;
  auto loop_task = rt::spawn(ulo_lib::run_main_loop(std::move(config), std::make_shared<ulo_lib::LoopPorts>()));
  (void)loop_task;
  busy->store(env("ULO_CHILD_BUSY") == "1");

  ulo_lib::UpdateOptions options;
  options.settings.endpoints = {env("ULO_CHILD_FEED")};
  options.settings.pubkey = env("ULO_CHILD_PUBKEY");
  options.settings.allow_http_loopback = true;
  options.settings.install_root = root;
  options.running_version = env("ULO_CHILD_VERSION");
  options.state = std::make_shared<ulo_lib::UpdateState>();
  rt::block_on(ulo_lib::check_for_update_now(app, busy, restart_pending, options));

  say(std::string("restart_pending: ") + (restart_pending->load() ? "1" : "0"));
  say("still running " + env("ULO_CHILD_VERSION"));
  if (restart_pending->load()) {
    // The turn comes back to idle: the main loop steps once more and restarts.
    (void)tx.try_send(ulo_lib::turn::msg(ulo_lib::turn::input::Timeout{}));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    say("the main loop did not restart");
    std::_Exit(5);
  }
  std::_Exit(0);
}
