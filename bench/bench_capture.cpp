// Starting a capture as the listen key does, against a PulseAudio daemon of its own with one
// virtual microphone: opened afresh (three connections to the sound server, the device queries,
// a new stream, its start) against taking the stream opened ahead and starting it (one round
// trip). The goal for a key press to capture running is 100 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "audio/capture.hpp"
#include "audio/pulse_daemon.hpp"
#include "support/eventually.hpp"

using namespace ulo_lib::audio;
namespace pa = ulo::platform::audio;

namespace {

ulo_test::PulseDaemon& daemon() {
  static ulo_test::PulseDaemon d({{{"bench_mic", "Bench Mic"}}, true, "bench_mic"});
  return d;
}

bool no_streams() { return ulo_test::tool_output("pactl list short source-outputs").empty(); }

void BM_CaptureStart(benchmark::State& state) {
  const bool ahead = state.range(0) == 1;
  if (!daemon().ok()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  auto& host = pa::default_host();
  ulo::rt::ThreadSet owner;  // the opening ahead's thread
  if (ahead) open_ahead(owner, host, std::nullopt);
  else drop_opened_ahead();
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = ahead ? ulo_test::eventually([] { return opened_ahead_waiting(); }, std::chrono::seconds(10))
                       : ulo_test::eventually(no_streams, std::chrono::seconds(10));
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
