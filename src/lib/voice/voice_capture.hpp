#pragma once
// The voice path as the main loop's capture ports use it: `start_capture` (sender thread +
// capture thread, blocking until the stream plays or failed), the peak level and
// `audio_error_kind`. `VoiceCapturePorts` hands it to the loop, which start-up makes with them.
#include <chrono>
#include <memory>
#include <string>

#include "gate/spare_helper.hpp"
#include "lib/core/loop.hpp"
#include "lib/voice/sender.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib {

// The capture and sender threads belong to it: its end asks them to stop and joins them. One peak
// level shared by the capture it starts (the one `on_mic_chunk` raises) and the reads,
// and the voice model's helper started ahead: each capture's sender takes it, and each capture's
// stop starts the next one (`gate::SpareHelper`).
class VoiceCapture {
public:
  explicit VoiceCapture(std::shared_ptr<PeakLevel> peak = std::make_shared<PeakLevel>(),
                        std::shared_ptr<gate::SpareHelper> spare = gate::SpareHelper::make());
  ~VoiceCapture();
  VoiceCapture(const VoiceCapture&) = delete;
  VoiceCapture& operator=(const VoiceCapture&) = delete;
  ulo::Result<CaptureControl> start_capture(CaptureStart start);
  void reset_peak() { peak_->reset(); }
  float peak_level() const { return peak_->get(); }
  static std::string audio_error_kind(const ulo::Error& e);

  // How long the voice path's end waits for its capture and sender threads.
  static constexpr std::chrono::milliseconds kEndBound{500};

private:
  std::shared_ptr<PeakLevel> peak_;
  std::shared_ptr<gate::SpareHelper> spare_;
  ulo::rt::ThreadSet threads_{kEndBound};  // every capture's and sender's thread; goes first
};

// The main loop's capture ports over one voice path, whose threads are joined when the loop and
// its jobs let the ports go.
class VoiceCapturePorts final : public CapturePorts {
public:
  ulo::Result<CaptureControl> start_capture(CaptureStart start) override {
    return voice_.start_capture(std::move(start));
  }
  void reset_peak() override { voice_.reset_peak(); }
  float peak_level() override { return voice_.peak_level(); }
  std::string audio_error_kind(const ulo::Error& e) override { return VoiceCapture::audio_error_kind(e); }

private:
  VoiceCapture voice_;
};

}  // namespace ulo_lib
