// Voice path costs: the downsampler on 10 ms microphone buffers, one gate step per 32 ms frame
// (downsampling the frame and running the real model; the goal is under 0.3 ms, about 1 % of a
// core while listening) and the model's session creation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio/downsampler.hpp"
#include "gate/gate.hpp"
#include "gate/silero.hpp"

using namespace ulo_lib;

namespace {

// Interleaved stereo: a voice-like mix of tones and a little noise.
std::vector<float> stereo_buffer(std::size_t frames, double rate, std::size_t offset = 0) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out;
  out.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = double(i + offset) / rate;
    float v = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1800 * t));
    out.push_back(v + noise(rng));
    out.push_back(v + noise(rng));
  }
  return out;
}

}  // namespace

static void BM_Downsample48kStereo10ms(benchmark::State& state) {
  audio::Downsampler ds(48000, 2);
  auto buf = stereo_buffer(480, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(ds.process(buf));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Downsample48kStereo10ms);

// What the data callback does per buffer at 48 kHz: both copies and the chunk.
static void BM_CaptureBuffer48kStereo10ms(benchmark::State& state) {
  std::size_t sink = 0;
  audio::Downsampler ds(48000, 2, [&](audio::MicChunk c) { sink += c.pcm16k.size() + c.native.size(); });
  auto buf = stereo_buffer(480, 48000);
  for (auto _ : state) ds.feed(buf);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_CaptureBuffer48kStereo10ms);

static void BM_Downsample441kStereo10ms(benchmark::State& state) {
  audio::Downsampler ds(44100, 2);
  auto buf = stereo_buffer(441, 44100);
  for (auto _ : state) benchmark::DoNotOptimize(ds.process(buf));
}
BENCHMARK(BM_Downsample441kStereo10ms);

// One 32 ms frame: downsample 48 kHz stereo to its 512 samples, then the gate with the model.
static void BM_GateStepPerFrame(benchmark::State& state) {
  auto model = gate::load_voice_model();
  if (!model) {
    state.SkipWithError(model.error().chain().c_str());
    return;
  }
  gate::VoiceGate g(std::move(*model));
  audio::Downsampler ds(48000, 2);
  auto buf = stereo_buffer(1536, 48000);
  for (auto _ : state) {
    auto pcm = ds.process(buf);
    auto native = audio::native_mono(buf, 2);
    benchmark::DoNotOptimize(g.push(pcm, native, 48000));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateStepPerFrame)->Unit(benchmark::kMicrosecond);

static void BM_ModelRun(benchmark::State& state) {
  auto model = gate::load_voice_model();
  if (!model) {
    state.SkipWithError(model.error().chain().c_str());
    return;
  }
  std::vector<std::int16_t> frame(gate::kFrame);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::int16_t(8000 * std::sin(0.05 * double(i)));
  for (auto _ : state)
    benchmark::DoNotOptimize((*model)->probability(std::span<const std::int16_t, gate::kFrame>(frame.data(), gate::kFrame)));
}
BENCHMARK(BM_ModelRun)->Unit(benchmark::kMicrosecond);

// A new session per listening turn: with no other model alive, the runtime's environment is
// made and released with it, as for the first turn.
static void BM_SessionCreation(benchmark::State& state) {
  for (auto _ : state) {
    auto model = gate::load_voice_model();
    if (!model) {
      state.SkipWithError(model.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_SessionCreation)->Unit(benchmark::kMillisecond);

// The same while another model keeps the environment alive.
static void BM_SessionCreationWarmEnv(benchmark::State& state) {
  auto keep = gate::load_voice_model();
  if (!keep) {
    state.SkipWithError(keep.error().chain().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(gate::load_voice_model());
}
BENCHMARK(BM_SessionCreationWarmEnv)->Unit(benchmark::kMillisecond);
