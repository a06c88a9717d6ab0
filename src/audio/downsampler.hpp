#pragma once
// Microphone buffers (interleaved 32-bit floats at the device's rate and channel count) to one
// continuous mono signed 16-bit stream at 16 kHz: a windowed-sinc low-pass when the device runs
// faster than 16 kHz, then linear interpolation. The filter's delay line and the read position
// carry over from buffer to buffer, so there are no seams. One per capture, used only on the
// audio layer's callback thread. Namespace ulo_lib::audio.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/chunk.hpp"
#include "audio/kernels.hpp"

namespace ulo_lib::audio {

// N windowed-sinc (Hamming) low-pass coefficients with the cutoff `fc` in cycles per sample,
// normalised to sum to 1.
std::vector<double> lowpass_taps(std::size_t n, double fc);
std::vector<float> taps_to_f32(const std::vector<double>& taps);

// The mono copy at the device's rate: one sample per complete frame (mean of its channels),
// converted as to_i16 does (kernels.hpp). Every path gives the same samples.
std::vector<std::int16_t> native_mono(std::span<const float> buffer, std::size_t channels,
                                      SimdPath path = best_simd_path());

class Downsampler {
public:
  Downsampler(std::uint32_t rate, std::size_t channels, ChunkConsumer consumer = {});

  // One buffer of interleaved samples in, the 16 kHz samples out; carries the delay line and the
  // read position to the next buffer. An incomplete last frame is ignored.
  std::vector<std::int16_t> process(std::span<const float> buffer);

  // The data callback's work for one float buffer: 16 kHz samples, the device-rate copy when the
  // device runs above 16 kHz, and the chunk to the consumer.
  void feed(std::span<const float> buffer);

  const std::vector<float>& taps() const { return taps_; }
  const std::vector<float>& delay_line() const { return delay_line_; }
  std::size_t channels() const { return channels_; }
  double step() const { return step_; }
  double position() const { return position_; }
  std::uint32_t rate() const { return rate_; }
  bool keep_native() const { return keep_native_; }

  // Which path the sample loops run (every path gives the same samples); starts as best_simd_path(). A path
  // this processor cannot run is taken as supported_simd_path(path).
  void set_simd_path(SimdPath path) { simd_path_ = supported_simd_path(path); }
  SimdPath simd_path() const { return simd_path_; }

private:
  // y[i] = sum over k of taps[k] * work[i + k], for i < count.
  std::vector<float> fir_filter(const std::vector<float>& work, std::size_t count) const;

  std::vector<float> taps_;
  std::vector<float> delay_line_;
  std::size_t channels_;
  double step_;
  double position_ = 0.0;
  ChunkConsumer consumer_;
  std::uint32_t rate_;
  bool keep_native_;
  SimdPath simd_path_ = best_simd_path();
  std::vector<float> work_;  // scratch: the delay line and the last buffer's mono samples
};

}  // namespace ulo_lib::audio
