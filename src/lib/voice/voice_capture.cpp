#include "lib/voice/voice_capture.hpp"

#include "audio/capture.hpp"

namespace ulo_lib {

VoiceCapture::VoiceCapture(std::shared_ptr<PeakLevel> peak, std::shared_ptr<gate::SpareHelper> spare)
    : peak_(std::move(peak)), spare_(std::move(spare)) {}

// A turn's end that comes later (a job of the blocking pool) starts no helper for nobody.
VoiceCapture::~VoiceCapture() {
  if (spare_) spare_->quit();
}

ulo::Result<CaptureControl> VoiceCapture::start_capture(CaptureStart s) {
  std::shared_ptr<gate::SpareHelper> spare = spare_;
  ModelFactory model = &gate::load_voice_model_apart;
  if (spare) model = [spare] { return spare->take(); };
  auto stop =
      start_voice_capture(threads_, std::move(s.app), std::move(s.link), std::move(s.microphone), peak_, std::move(model));
  if (!stop) return stop.error();
  // CaptureControl is move-only around a std::function: the stop end lives behind a pointer.
  auto owned = std::make_shared<audio::CaptureStop>(std::move(*stop));
  return CaptureControl([owned, spare] {
    owned->stop();
    if (spare) spare->turn_ended();  // the next turn's helper loads while this one is answered
  });
}

std::string VoiceCapture::audio_error_kind(const ulo::Error& e) { return audio::audio_error_kind(e); }

}  // namespace ulo_lib
