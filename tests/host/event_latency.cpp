// Measures native-to-page event latency in the real web view: 100 events a second for 10 s; the
// page answers each one with a command, and half the round trip is taken as the one-way time.
// Prints p50 and p99 in milliseconds. Run by scripts/measure (needs a display).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/application.hpp"
#include "platform/desktop.hpp"

namespace fw = ulo::fw;
using Clock = std::chrono::steady_clock;

// An emitter thread stamps sent[i] and emits event i while the main thread turns the desktop loop;
// the page answers with the same i, and the invoke handler stamps back[i]. One mutex guards the
// stamps, the ready flag and the count.
int main() {
  fw::Context c;
  c.assets = fw::AssetStore::from_plain({{"/index.html", R"(<!doctype html><html><body><script>
    window.__ULO__.listen('ulo:probe', e => window.__ULO__.invoke('back', {i: e.payload.i}))
      .then(() => window.__ULO__.invoke('back', {i: -1}));
  </script></body></html>)"}});
  // The page needs the listen command as well as its own "back".
  c.access.entries.push_back({"m", {"main"}, {fw::OriginPattern::local()}, {"back", std::string(fw::kListenCommand)}});
  fw::WindowSpec w;
  w.label = "main";
  w.width = 200;
  w.height = 100;
  c.windows.push_back(w);
  auto app = fw::Application::create(std::move(c));
  std::mutex m;
  std::vector<Clock::time_point> sent(1000), back(1000);
  bool ready = false;
  int got = 0;
  app->set_invoke_handler([&](fw::Invocation&& inv) {
    // A missing number becomes -2, which is answered but not counted; -1 says that the listener is
    // in place.
    int i = inv.args().value("i", -2);
    std::lock_guard l(m);
    if (i == -1) ready = true;
    else if (i >= 0 && i < 1000) {
      back[i] = Clock::now();
      ++got;
    }
    inv.resolve(nullptr);
    return true;
  });
  if (auto r = app->start(); !r) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  // The lock is let go before the loop turns, because the handler takes the same mutex.
  auto pump_until = [&](auto pred, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard l(m);
        if (pred()) return true;
      }
      ulo::platform::iterate_desktop_loop(false);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  };
  if (!pump_until([&] { return ready; }, std::chrono::seconds(30))) return 1;
  std::thread emitter([&] {
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      // Due times count from t0, so a slow emit does not delay the later ones: event 250 is due at
      // 2500 ms.
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * i));
      {
        std::lock_guard l(m);
        sent[i] = Clock::now();
      }
      app->emit("ulo:probe", "{\"i\":" + std::to_string(i) + "}");
    }
  });
  pump_until([&] { return got == 1000; }, std::chrono::seconds(60));
  emitter.join();
  std::vector<double> ms;
  // An event never answered keeps the zero time in back and is left out.
  for (int i = 0; i < 1000; ++i)
    if (back[i] > sent[i]) ms.push_back(std::chrono::duration<double, std::milli>(back[i] - sent[i]).count() / 2);
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  // With 1000 values these are the indexes 500 and 990.
  std::printf("event latency at 100/s (half round trip, %zu events): p50 %.2f ms, p99 %.2f ms\n", ms.size(),
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  return 0;
}
