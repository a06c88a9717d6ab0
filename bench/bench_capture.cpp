// Starting a capture as the listen key does, against a PulseAudio daemon of its own with one
// virtual microphone: opened afresh (three connections to the sound server, the device queries,
// a new stream, its start) against taking the stream opened ahead and starting it (one round
// trip). The goal for a key press to capture running is 100 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "audio/capture.hpp"
#include "audio/pulse_daemon.hpp"

using namespace ulo_lib::audio;
namespace pa = ulo::platform::audio;

namespace {

ulo_test::PulseDaemon& daemon() {
  static ulo_test::PulseDaemon d({{{"bench_mic", "Bench Mic"}}, true, "bench_mic"});
  return d;
}

template <class F>
bool wait_for(F f) {
  for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

bool no_streams() { return ulo_test::tool_output("pactl list short source-outputs").empty(); }

void BM_CaptureStart(benchmark::State& state) {
  const bool ahead = state.range(0) == 1;
  if (!daemon().ok()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  auto& host = pa::default_host();
  if (ahead) open_ahead(host, std::nullopt);
  else drop_opened_ahead();
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = ahead ? wait_for([] { return opened_ahead_waiting(); }) : wait_for(no_streams);
    if (!ready) {
      state.SkipWithError("the previous capture did not settle");
      break;
    }
    state.ResumeTiming();
    auto stop = spawn_capture_thread(host, std::nullopt, [](MicChunk) {});
    state.PauseTiming();
    if (!stop) {
      state.SkipWithError(stop.error().chain().c_str());
      break;
    }
    stop->stop();
    state.ResumeTiming();
  }
  drop_opened_ahead();
}
BENCHMARK(BM_CaptureStart)
    ->ArgName("ahead")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
