#pragma once
// The voice gate: a voice-activity model judges 512-sample frames at 16 kHz; the gate opens after
// 3 speech frames in a row (sending a pre-roll of up to 10 frames), shuts after 13 silent frames
// in a row, and reports the speaker finished after 47 silent frames in a row. Logging target
// "ulo_lib::gate". Namespace ulo_lib::gate.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace ulo_lib::gate {

inline constexpr std::size_t kFrame = 512;  // samples at 16 kHz: 32 ms
inline constexpr std::uint64_t kFrameMs = 32;
inline constexpr float kSpeech = 0.4f;               // probability at or above: speech
inline constexpr std::uint64_t kOpenAfter = 3;       // speech frames in a row
inline constexpr std::size_t kPreroll = 10;          // frames kept while shut
inline constexpr std::uint64_t kShutAfter = 13;      // silent frames in a row while open
inline constexpr std::uint64_t kFinishedAfter = 47;  // silent frames in a row, any state

// The voice-activity model of one sender thread: one frame of 512 samples in, the probability
// of speech (0..1) out. Keeps its recurrent state from frame to frame; never reset.
class VoiceModel {
public:
  virtual ~VoiceModel() = default;
  virtual float probability(std::span<const std::int16_t, kFrame> frame) = 0;
};

// The real model: Silero VAD v5 (embedded in the program) on ONNX Runtime, loaded at run time
// from the library at ULO_ORT_LIBRARY (or $TOLVEX_ORT_LIBRARY). Fails with a text when the
// library or the model cannot be loaded.
ulo::Result<std::unique_ptr<VoiceModel>> load_voice_model();

// The result of one push, ranked: None < Shut < SpeakerFinished.
enum class GateEvent { None = 0, Shut = 1, SpeakerFinished = 2 };

struct GateOutput {
  std::vector<std::int16_t> pcm16k;  // 16 kHz samples to send
  std::vector<std::int16_t> native;  // device-rate samples to send
  GateEvent event = GateEvent::None;
};

class VoiceGate {
public:
  explicit VoiceGate(std::unique_ptr<VoiceModel> model) : model_(std::move(model)) {}

  // Judges every complete frame of `pending16k` after appending the new samples; pairs each frame
  // with the device-rate samples of the same 32 ms.
  GateOutput push(std::span<const std::int16_t> pcm16k, std::span<const std::int16_t> native, std::uint32_t rate);

  bool is_open() const { return open_; }
  std::size_t preroll_frames() const { return preroll_.size(); }
  double carry() const { return carry_; }
  std::size_t pending16k() const { return pending16k_.size(); }
  std::size_t pending_native() const { return pending_native_.size(); }

private:
  struct Pair {
    std::vector<std::int16_t> frame;
    std::vector<std::int16_t> native;
  };
  std::vector<std::int16_t> pending16k_;
  std::vector<std::int16_t> pending_native_;
  std::deque<Pair> preroll_;
  std::unique_ptr<VoiceModel> model_;
  double carry_ = 0.0;
  std::uint64_t streak_ = 0;
  std::uint64_t open_frames_ = 0;
  std::uint64_t quiet_frames_ = 0;
  bool open_ = false;
  bool finish_reported_ = true;
};

}  // namespace ulo_lib::gate
