// Voice path costs: the downsampler on 10 ms microphone buffers (goal at 48 kHz stereo: 8 us),
// one gate step per 32 ms frame (downsampling the frame and running the real model; goal 0.15 ms,
// under 0.5 % of a core while listening) and the model's session creation. The downsampler
// cases run once per filter path, the one-output-at-a-time scalar sums against the vector ones
// ("best" is the path in use by default), in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio/downsampler.hpp"
#include "gate/model_helper.hpp"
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

// A downsampler on the asked path, or false (and the case skipped) when this processor lacks it.
bool with_path(benchmark::State& state, audio::Downsampler& ds, audio::SimdPath path) {
  if (!audio::simd_path_supported(path)) {
    state.SkipWithError("this processor cannot run the path");
    return false;
  }
  ds.set_simd_path(path);
  state.SetLabel(audio::simd_path_name(ds.simd_path()));
  return true;
}

}  // namespace

#define ULO_SIMD_PATHS(bm)                                \
  BENCHMARK_CAPTURE(bm, scalar, audio::SimdPath::scalar); \
  BENCHMARK_CAPTURE(bm, sse2, audio::SimdPath::sse2);     \
  BENCHMARK_CAPTURE(bm, avx, audio::SimdPath::avx);       \
  BENCHMARK_CAPTURE(bm, best, audio::best_simd_path())

static void BM_Downsample48kStereo10ms(benchmark::State& state, audio::SimdPath path) {
  audio::Downsampler ds(48000, 2);
  if (!with_path(state, ds, path)) return;
  auto buf = stereo_buffer(480, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(ds.process(buf));
  state.SetItemsProcessed(state.iterations());
}
ULO_SIMD_PATHS(BM_Downsample48kStereo10ms);

// What the data callback does per buffer at 48 kHz: both copies and the chunk.
static void BM_CaptureBuffer48kStereo10ms(benchmark::State& state) {
  std::size_t sink = 0;
  audio::Downsampler ds(48000, 2, [&](audio::MicChunk c) { sink += c.pcm16k.size() + c.native.size(); });
  auto buf = stereo_buffer(480, 48000);
  for (auto _ : state) ds.feed(buf);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_CaptureBuffer48kStereo10ms);

static void BM_Downsample441kStereo10ms(benchmark::State& state, audio::SimdPath path) {
  audio::Downsampler ds(44100, 2);
  if (!with_path(state, ds, path)) return;
  auto buf = stereo_buffer(441, 44100);
  for (auto _ : state) benchmark::DoNotOptimize(ds.process(buf));
}
ULO_SIMD_PATHS(BM_Downsample441kStereo10ms);

// One 32 ms frame: downsample 48 kHz stereo to its 512 samples, then the gate with the model.
static void BM_GateStepPerFrame(benchmark::State& state, audio::SimdPath path) {
  audio::Downsampler ds(48000, 2);
  if (!with_path(state, ds, path)) return;
  auto model = gate::load_voice_model();
  if (!model) {
    state.SkipWithError(model.error().chain().c_str());
    return;
  }
  gate::VoiceGate g(std::move(*model));
  auto buf = stereo_buffer(1536, 48000);
  for (auto _ : state) {
    auto pcm = ds.process(buf);
    auto native = audio::native_mono(buf, 2, path);
    benchmark::DoNotOptimize(g.push(pcm, native, 48000));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_GateStepPerFrame, scalar, audio::SimdPath::scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateStepPerFrame, sse2, audio::SimdPath::sse2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateStepPerFrame, avx, audio::SimdPath::avx)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateStepPerFrame, best, audio::best_simd_path())->Unit(benchmark::kMicrosecond);

// The downsampler's share of that frame alone.
static void BM_Downsample48kStereo32ms(benchmark::State& state, audio::SimdPath path) {
  audio::Downsampler ds(48000, 2);
  if (!with_path(state, ds, path)) return;
  auto buf = stereo_buffer(1536, 48000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ds.process(buf));
    benchmark::DoNotOptimize(audio::native_mono(buf, 2, path));
  }
}
ULO_SIMD_PATHS(BM_Downsample48kStereo32ms);

// The model in this process and in its helper are timed alike; only the loader differs.
// One frame judged by the model `load` gives:
template <class Load>
static void judge_frames(benchmark::State& state, Load load) {
  auto model = load();
  if (!model) {
    state.SkipWithError(model.error().chain().c_str());
    return;
  }
  std::vector<std::int16_t> frame(gate::kFrame);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::int16_t(8000 * std::sin(0.05 * double(i)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        (*model)->probability(std::span<const std::int16_t, gate::kFrame>(frame.data(), gate::kFrame)));
}
// A new model per iteration:
template <class Load>
static void make_models(benchmark::State& state, Load load) {
  for (auto _ : state) {
    auto model = load();
    if (!model) {
      state.SkipWithError(model.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(model);
  }
}

static void BM_ModelRun(benchmark::State& state) { judge_frames(state, gate::load_voice_model); }
BENCHMARK(BM_ModelRun)->Unit(benchmark::kMicrosecond);

// A new session per listening turn: with no other model alive, the runtime's environment is
// made and released with it, as for the first turn.
static void BM_SessionCreation(benchmark::State& state) { make_models(state, gate::load_voice_model); }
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

// What a listening turn waits for before its first frame is judged: the helper process started,
// ONNX Runtime loaded in it and its session made.
static void BM_SessionCreationApart(benchmark::State& state) { make_models(state, gate::load_voice_model_apart); }
BENCHMARK(BM_SessionCreationApart)->Unit(benchmark::kMillisecond);

// One frame judged through the helper's socket.
static void BM_ModelRunApart(benchmark::State& state) { judge_frames(state, gate::load_voice_model_apart); }
BENCHMARK(BM_ModelRunApart)->Unit(benchmark::kMicrosecond);
