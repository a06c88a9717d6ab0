#pragma once
// The voice path as the main loop's capture ports use it: `start_capture` (sender thread +
// capture thread, blocking until the stream plays or failed), the peak level and
// `audio_error_kind`. `VoiceCapturePorts` hands it to the loop, which start-up makes with them.
#include <chrono>
#include <memory>
#include <string>

#include "lib/core/loop.hpp"
#include "lib/voice/sender.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib {

// The capture and sender threads belong to it: its end asks them to stop and joins them. One peak
// level shared by the capture it starts (the one `on_mic_chunk` raises) and the reads. Each
// capture's sender starts the voice model's helper of its own as the capture starts, and it ends
// with the sender: no helper is kept between turns (one waiting with its model holds some 36 MB,
// more than the program may hold above a bare web view at all; starting one costs the turn's first
// frame some 30 ms).
class VoiceCapture {
public:
  explicit VoiceCapture(std::shared_ptr<PeakLevel> peak = std::make_shared<PeakLevel>());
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
