/*
 * Turns interleaved float buffers into 16 kHz mono 16-bit samples, plus a device-rate copy when
 * the device runs faster. The constructor derives the filter and the step from the rate. Each feed
 * then runs process, which mixes into the work buffer, filters and interpolates; feed converts the
 * same mixed samples for the copy and hands both on as one chunk. The delay line and read position
 * carry over between calls, so buffers must arrive in order, one at a time.
 */
#include "audio/downsampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ulo_lib::audio {

std::vector<double> lowpass_taps(std::size_t n, double fc) {
  std::vector<double> taps(n);
  if (n == 0) return taps;
  const auto half = static_cast<std::ptrdiff_t>(n / 2);
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    const auto m = static_cast<std::ptrdiff_t>(i) - half;
    // At the centre the sinc is 0/0, so its limit 2 * fc is used; an odd n makes the taps
    // symmetric around it.
    const double h =
        m == 0 ? 2.0 * fc : std::sin(2.0 * pi * fc * static_cast<double>(m)) / (pi * static_cast<double>(m));
    // A one-tap filter has no window to speak of (and N - 1 would divide by zero).
    const double w =
        n > 1 ? 0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(n - 1)) : 1.0;
    taps[i] = w * h;
  }
  // Dividing by the sum gives a constant input a gain of 1, so its level is kept.
  double sum = 0.0;
  for (double t : taps) sum += t;
  for (double& t : taps) t /= sum;
  return taps;
}

std::vector<float> taps_to_f32(const std::vector<double>& taps) {
  std::vector<float> out(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) out[i] = static_cast<float>(taps[i]);
  return out;
}

std::vector<std::int16_t> native_mono(std::span<const float> buffer, std::size_t channels, SimdPath path) {
  channels = std::max<std::size_t>(channels, 1);
  const std::size_t frames = buffer.size() / channels;
  std::vector<std::int16_t> out(frames);
  // Mixed in slices on the stack: no float copy of the whole buffer.
  constexpr std::size_t kSlice = 256;
  float mono[kSlice];
  for (std::size_t f = 0; f < frames; f += kSlice) {
    const std::size_t n = std::min(kSlice, frames - f);
    mix_to_mono(path, buffer.subspan(f * channels, n * channels), channels, std::span<float>(mono, n));
    to_i16_into(path, std::span<const float>(mono, n), std::span<std::int16_t>(out).subspan(f, n));
  }
  return out;
}

Downsampler::Downsampler(std::uint32_t rate, std::size_t channels, ChunkConsumer consumer)
    : channels_(std::max<std::size_t>(channels, 1)),
      step_(static_cast<double>(rate) / 16000.0),
      consumer_(std::move(consumer)),
      rate_(rate),
      keep_native_(rate > 16000) {
  if (rate > 16000) {
    // The length grows with the rate, and the low bit keeps it odd: 48000 gives 95, 44100 gives
    // 87, 96000 gives 190 and so 191. The 7200 Hz cutoff lies below 8000 Hz, the highest frequency
    // a 16 kHz stream can hold.
    const std::size_t n = (static_cast<std::size_t>(rate) * 95 / 48000) | 1u;
    const double fc = 7200.0 / static_cast<double>(rate);
    taps_ = taps_to_f32(lowpass_taps(n, fc));
    delay_line_.assign(n - 1, 0.0f);
  }
}

std::vector<float> Downsampler::fir_filter(const std::vector<float>& work, std::size_t count) const {
  std::vector<float> y(count);
  fir_filter_into(simd_path_, taps_, work, y);
  return y;
}

std::vector<std::int16_t> Downsampler::process(std::span<const float> buffer) {
  const std::size_t frames = buffer.size() / channels_;
  if (frames == 0) return {};

  // The work buffer is the delay line followed by this buffer's mono samples; kept as a member so
  // that its storage is reused from buffer to buffer.
  const std::size_t kept = delay_line_.size();
  work_.resize(kept + frames);
  std::copy(delay_line_.begin(), delay_line_.end(), work_.begin());
  mix_to_mono(simd_path_, buffer, channels_, std::span<float>(work_).subspan(kept));

  std::vector<float> filtered;
  const float* y = work_.data();
  if (!taps_.empty()) {
    filtered = fir_filter(work_, frames);
    // Keeps the newest n - 1 samples. A short buffer leaves part of the old history in place: with
    // 94 kept and 10 new, entries 10 to 103 stay.
    delay_line_.assign(work_.begin() + static_cast<std::ptrdiff_t>(frames), work_.end());
    y = filtered.data();
  }

  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(frames) / step_) + 1);
  const double end = static_cast<double>(frames);
  while (position_ < end) {
    const auto j = static_cast<std::size_t>(std::floor(position_));
    const float a = y[j];
    const float b = j + 1 < frames ? y[j + 1] : a;
    const float f = static_cast<float>(position_ - static_cast<double>(j));
    out.push_back(to_i16(a + (b - a) * f));
    position_ += step_;
  }
  // Rebases the position onto the next buffer. At 48 kHz the step is 3, so 512 frames are read at
  // 0, 3, ... 510, and 513 - 512 starts the next buffer at 1.
  position_ -= end;
  return out;
}

void Downsampler::feed(std::span<const float> buffer) {
  MicChunk chunk;
  chunk.pcm16k = process(buffer);
  if (keep_native_) {
    // The same mono samples native_mono would make: process left them at the work buffer's end.
    const std::size_t frames = buffer.size() / channels_;
    chunk.native.resize(frames);
    // Must follow process, which refills the work buffer; with no complete frame it returns early
    // and leaves the previous buffer's samples there.
    if (frames > 0) to_i16_into(simd_path_, std::span<const float>(work_).last(frames), chunk.native);
  }
  chunk.rate = rate_;
  if (consumer_) consumer_(std::move(chunk));
}

}  // namespace ulo_lib::audio
