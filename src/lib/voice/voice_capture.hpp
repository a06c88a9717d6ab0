#pragma once
// The voice path as the main loop's capture ports use it: `start_capture` (sender thread +
// capture thread, blocking until the stream plays or failed), the peak level and
// `audio_error_kind`. Start-up's loop adapter forwards its capture ports here.
#include <memory>
#include <string>

#include "lib/core/loop.hpp"
#include "lib/voice/sender.hpp"

namespace ulo_lib {

// One peak level shared by the capture it starts (the one `on_mic_chunk` raises) and the reads.
class VoiceCapture {
public:
  explicit VoiceCapture(std::shared_ptr<PeakLevel> peak = std::make_shared<PeakLevel>()) : peak_(std::move(peak)) {}
  ulo::Result<CaptureControl> start_capture(CaptureStart start);
  void reset_peak() { peak_->reset(); }
  float peak_level() const { return peak_->get(); }
  static std::string audio_error_kind(const ulo::Error& e);

private:
  std::shared_ptr<PeakLevel> peak_;
};

}  // namespace ulo_lib
