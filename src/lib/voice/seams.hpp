#pragma once
// Plugs the voice path into the main loop's seams: `start_capture` (sender thread + capture
// thread, blocking until the stream plays or failed), the peak level and `audio_error_kind`.
#include <memory>

#include "lib/core/loop.hpp"
#include "lib/voice/sender.hpp"

namespace ulo_lib {

// Sets `start_capture`, `reset_peak`, `peak_level` and `audio_error_kind` on `seams`, sharing one
// peak level between them (the one `on_mic_chunk` raises).
void plug_voice_seams(LoopSeams& seams, std::shared_ptr<PeakLevel> peak = std::make_shared<PeakLevel>());

}  // namespace ulo_lib
