#pragma once
// The downsampler's inner loops: the mono mix, the low-pass filter and the 16-bit conversion.
// Every path does the same float operations in the same order for each sample (the filter's sum
// over the taps in ascending order, rounded after each product and each addition), so all paths
// give bit-identical results; the vector paths only work on several samples side by side.
// Namespace ulo_lib::audio.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ulo_lib::audio {

// scalar: one sample at a time (the reference); sse2: 4 per register (every x86-64); avx: the
// filter with 8 per register, only on processors that report it (the other loops as sse2).
enum class SimdPath { scalar, sse2, avx };

// Whether this build and this processor can run the path.
bool simd_path_supported(SimdPath path);
// The widest supported path: the one in use by default.
SimdPath best_simd_path();
// The path itself when supported, else the widest supported one below it.
SimdPath supported_simd_path(SimdPath wanted);
const char* simd_path_name(SimdPath path);

// A float in [-1, 1] (clamped) scaled by 32767 and truncated toward zero; NaN gives 0.
inline std::int16_t to_i16(float v) {
  // NaN would survive std::clamp; a broken driver's NaN becomes silence, not undefined behaviour.
  if (std::isnan(v)) v = 0.0f;
  v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

// out[i] = to_i16(in[i]) for i < min(in.size(), out.size()).
void to_i16_into(SimdPath path, std::span<const float> in, std::span<std::int16_t> out);

// out[f] = (the sum of frame f's channel samples, in channel order, from 0.0f) / channels, for
// f < out.size(). Throws std::invalid_argument for 0 channels and std::length_error when buffer
// holds fewer than out.size() frames.
void mix_to_mono(SimdPath path, std::span<const float> buffer, std::size_t channels, std::span<float> out);

// out[i] = sum over k = 0 ... taps.size() - 1 of taps[k] * work[i + k], for i < out.size().
// Throws std::length_error when work holds fewer than out.size() + taps.size() - 1 samples
// (or taps is empty while out is not). An unsupported path runs as supported_simd_path(path).
void fir_filter_into(SimdPath path, std::span<const float> taps, std::span<const float> work, std::span<float> out);

}  // namespace ulo_lib::audio
