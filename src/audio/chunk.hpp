#pragma once
// One captured buffer on its way from the capture callback to the audio sender.
#include <cstdint>
#include <functional>
#include <vector>

namespace ulo_lib::audio {

struct MicChunk {
  std::vector<std::int16_t> pcm16k;  // mono, 16 kHz (Downsampler::process)
  std::vector<std::int16_t> native;  // mono at the device rate; empty unless rate > 16000
  std::uint32_t rate = 16000;        // the device rate in Hz

  // The rate the audio goes out at: the device's when above 16 kHz, else 16 kHz.
  std::uint32_t chosen_rate() const { return rate > 16000 ? rate : 16000; }
  // The copy that goes out: the device-rate one when the device runs above 16 kHz.
  const std::vector<std::int16_t>& chosen() const { return rate > 16000 ? native : pcm16k; }
};

// Takes one chunk at a time, on the audio layer's callback thread. Owned by the data callback.
using ChunkConsumer = std::function<void(MicChunk)>;

}  // namespace ulo_lib::audio
