// Measures what the cursor loop costs: CPU time per second of polling, with the real round window
// and the real loop, at its 40 ms rate and at its 8 ms rate (a confirmation box shown). The same
// threads' time without the loop is taken first and subtracted. Prints one line per rate, and
// what a bare poll at 40 ms costs on this machine. Run by
// scripts/measure (needs a display).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/application.hpp"
#include "lib/shell/context.hpp"
#include "lib/desktop/cursor.hpp"
#include "lib/shell/shell_app.hpp"
#include "platform/desktop.hpp"
#include "platform/pointer.hpp"
#include "runtime/log.hpp"

namespace fw = ulo::fw;
using namespace std::chrono_literals;

namespace {
std::string first_line(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}
// Run time of the runtime's own threads (its workers and its timer), in s. The loop runs there and
// never goes through the window thread while the window stays the same; the toolkit's and the web
// view's threads name themselves and are left out, so their own work does not blur the figure.
double off_main_seconds() {
  double sum = 0;
  const auto self = std::to_string(getpid());
  const auto name = first_line("/proc/self/comm");
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (t.path().filename() == self || first_line(t.path() / "comm") != name) continue;
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum / 1e9;
}
// That time over `span`, as a percentage of one core.
double cpu_percent_over(std::chrono::seconds span) {
  double a = off_main_seconds();
  std::this_thread::sleep_for(span);
  return 100.0 * (off_main_seconds() - a) / static_cast<double>(span.count());
}
// What the machine charges for a poll at `period` at all, with no runtime around it: a thread of
// its own that sleeps and asks its own display connection where the pointer is. Wake-ups and
// round trips cost far more on some (virtual) machines than on others; this is the floor.
double floor_percent(std::chrono::seconds span, std::chrono::milliseconds period) {
  double out = 0;
  std::thread t([&] {
    auto probe = ulo::platform::PointerProbe::open();
    if (!probe) return;
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(period);
      (void)probe->cursor();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    double s = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    out = 100.0 * s / static_cast<double>(span.count());
  });
  t.join();
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 10);
  if (span.count() <= 0) span = 10s;
  ulo::log::set_stdout(false);
  fw::Context c;
  c.assets = fw::AssetStore::from_plain(
      {{"/index.html", "<!doctype html><html><body style=\"margin:0;background:transparent\"></body></html>"}});
  c.windows.push_back(ulo_lib::main_window_spec());
  auto fwk = fw::Application::create(std::move(c));
  auto shell = std::make_shared<ulo_lib::ShellApp>(fwk, std::make_shared<ulo_lib::AppState>());
  shell->set_self(shell);
  if (auto r = fwk->start(); !r) {
    std::fprintf(stderr, "start failed: %s\n", fmt::format("{}", r.error()).c_str());
    return 1;
  }
  ulo_lib::App app = shell;
  int status = 0;
  std::thread measure([&] {
    if (auto r = ulo_lib::place_main_window(app); !r) {
      std::fprintf(stderr, "placing the window failed: %s\n", fmt::format("{}", r.error()).c_str());
      status = 1;
      ulo::platform::quit_desktop_loop();
      return;
    }
    ulo_lib::place_sphere(*app, ulo_lib::Sphere{300, 200, 40});
    std::this_thread::sleep_for(2s);  // the page settles
    double base = cpu_percent_over(span);
    (void)ulo::rt::spawn([app]() { return ulo_lib::track_cursor(app); });
    std::this_thread::sleep_for(1s);
    double slow = cpu_percent_over(span);
    ulo_lib::place_confirm_box(*app, ulo_lib::ConfirmBox{100, 100, 300, 200});
    std::this_thread::sleep_for(1s);
    double fast = cpu_percent_over(span);
    std::printf("cursor loop CPU at %lld ms: %.3f %% of one core (the same threads without it: %.3f %%)\n",
                static_cast<long long>(ulo_lib::kCursorPeriod.count()), slow - base, base);
    std::printf("cursor loop CPU at %lld ms: %.3f %% of one core\n",
                static_cast<long long>(ulo_lib::kCursorFastPeriod.count()), fast - base);
    std::printf("the least a %lld ms poll costs here (a plain thread: the sleep and one pointer query): %.3f %%\n",
                static_cast<long long>(ulo_lib::kCursorPeriod.count()), floor_percent(span, ulo_lib::kCursorPeriod));
    std::fflush(stdout);
    ulo::platform::quit_desktop_loop();
  });
  ulo::platform::run_desktop_loop();
  measure.join();
  std::_Exit(status);  // the loop task never ends: leave without waiting for it
}
