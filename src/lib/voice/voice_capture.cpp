/*
 * Runs the voice path on threads this object owns, and hands a started capture back as a control
 * whose closure keeps the stop end alive.
 */
#include "lib/voice/voice_capture.hpp"

#include "audio/capture.hpp"
#include "gate/model_helper.hpp"

namespace ulo_lib {

VoiceCapture::VoiceCapture(std::shared_ptr<PeakLevel> peak) : peak_(std::move(peak)) {}

VoiceCapture::~VoiceCapture() = default;

ulo::Result<CaptureControl> VoiceCapture::start_capture(CaptureStart s) {
  // `peak_` is passed as a shared pointer, so the consumer raises the same level that `peak_level`
  // reads.
  auto stop = start_voice_capture(threads_, std::move(s.app), std::move(s.link), std::move(s.microphone), peak_,
                                  &gate::load_voice_model_apart);
  if (!stop) return stop.error();
  // CaptureControl is move-only around a std::function: the stop end lives behind a pointer.
  auto owned = std::make_shared<audio::CaptureStop>(std::move(*stop));
  return CaptureControl([owned] { owned->stop(); });
}

std::string VoiceCapture::audio_error_kind(const ulo::Error& e) { return audio::audio_error_kind(e); }

}  // namespace ulo_lib
