#include "lib/voice/seams.hpp"

#include "audio/capture.hpp"

namespace ulo_lib {

void plug_voice_seams(LoopSeams& seams, std::shared_ptr<PeakLevel> peak) {
  seams.start_capture = [peak](CaptureStart s) -> ulo::Result<CaptureControl> {
    auto stop = start_voice_capture(std::move(s.app), std::move(s.link), std::move(s.microphone), peak);
    if (!stop) return stop.error();
    // CaptureControl is move-only around a std::function: the stop end lives behind a pointer.
    auto owned = std::make_shared<audio::CaptureStop>(std::move(*stop));
    return CaptureControl([owned] { owned->stop(); });
  };
  seams.reset_peak = [peak] { peak->reset(); };
  seams.peak_level = [peak] { return peak->get(); };
  seams.audio_error_kind = [](const ulo::Error& e) { return audio::audio_error_kind(e); };
}

}  // namespace ulo_lib
