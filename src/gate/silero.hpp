#pragma once
// The real voice model's pieces, for the smoke test and the benchmarks.
#include <memory>
#include <span>

#include "gate/gate.hpp"

namespace ulo_lib::gate {

// The Silero VAD v5 model as embedded in the program.
std::span<const unsigned char> embedded_model();
// A model built from these bytes (the program uses the embedded ones).
ulo::Result<std::unique_ptr<VoiceModel>> load_voice_model_from(std::span<const unsigned char> model);
// True when the ONNX Runtime library opens and offers API version 22.
bool ort_api_available();

}  // namespace ulo_lib::gate
