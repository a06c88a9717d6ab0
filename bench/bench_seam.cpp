// The seam job from its start to the context frame on the link, and a paste from the text's
// arrival on the typing channel to "ulo:typed". Both run on an Xvfb of their own (so the
// simulated keys never reach the desktop of whoever runs the benchmark), with a responsive
// clipboard owner holding a short text.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/app.hpp"
#include "link/frames.hpp"
#include "platform/clipboard.hpp"
#include "lib/seam/seam.hpp"
#include "lib/seam/typing.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A private Xvfb for the whole run; DISPLAY points at it once started.
bool private_display() {
  static bool ok = [] {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string fd_arg = std::to_string(fds[1]);
    // -terminate: it ends with this process's last connection (the job's shared clipboard
    // connection lives until the process ends).
    const char* argv[] = {"Xvfb", "-terminate", "-displayfd", fd_arg.c_str(), "-screen",
                          "0",    "800x600x24", "-nolisten",  "tcp",          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    char c;
    while (r == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }();
  return ok;
}

// Only "ulo:typed" matters here: its arrival time.
class TypedApp final : public ulo_lib::AppHandle {
public:
  ulo_lib::AppState& state() override { throw std::logic_error("no state"); }
  void emit(std::string_view event, std::string) override {
    if (event != "ulo:typed") return;
    std::lock_guard l(m);
    ++typed;
    at = Clock::now();
    cv.notify_all();
  }
  std::optional<std::filesystem::path> app_dir() override { return std::nullopt; }
  ulo::rt::JoinHandle<bool> capture(std::string, nlohmann::json) override {
    return ulo::rt::spawn([]() -> ulo::rt::Task<bool> { co_return true; });
  }
  ulo::Result<void> open_url(const std::string&) override { return {}; }
  void set_focusable(bool) override {}
  bool refresh_tray_menu() override { return false; }
  ulo::Result<void> register_shortcut(const std::string&) override { return {}; }
  ulo::Result<void> unregister_shortcut(const std::string&) override { return {}; }
  void restart() override {}

  std::mutex m;
  std::condition_variable cv;
  int typed = 0;
  Clock::time_point at;
};

void BM_SeamJobToContextQueued(benchmark::State& state) {
  if (!private_display()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  auto owner = ulo::platform::Clipboard::open();
  if (!owner || !(*owner)->set_text("a short text the user copied")) {
    state.SkipWithError("no clipboard");
    return;
  }
  (void)ulo_lib::seam::clipboard_text();  // the job's connection, opened once for the program
  for (auto _ : state) {
    auto [link, rx] = ulo_lib::link::new_link_queue();
    auto start = Clock::now();
    ulo_lib::seam::send_seam_job(nullptr, link.hold(std::chrono::seconds(3)), link, ulo_lib::TokenWatch{std::nullopt});
    auto frame = rx.try_recv();
    auto end = Clock::now();
    if (!frame) state.SkipWithError("no context frame");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_SeamJobToContextQueued)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PasteToTyped(benchmark::State& state) {
  if (!private_display()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  auto app = std::make_shared<TypedApp>();
  auto [tx, rx] = ulo::rt::unbounded_channel<std::string>();
  std::thread typing([rx = std::move(rx), app]() mutable { ulo_lib::seam::run_typing(std::move(rx), app); });
  for (auto _ : state) {
    int before;
    {
      std::lock_guard l(app->m);
      before = app->typed;
    }
    auto start = Clock::now();
    (void)tx.try_send(std::string("dictated text"));
    std::unique_lock l(app->m);
    if (!app->cv.wait_for(l, std::chrono::seconds(5), [&] { return app->typed > before; })) {
      state.SkipWithError("no ulo:typed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(app->at - start).count());
  }
  tx.reset();
  typing.join();
}
BENCHMARK(BM_PasteToTyped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
