#pragma once
// The downsampler's direct-form FIR. Every output's sum runs over the taps in ascending order
// with a float rounding after each product and each addition, so all paths give bit-identical
// samples; the vector paths only work on several outputs side by side. Namespace ulo_lib::audio.
#include <cstddef>
#include <span>

namespace ulo_lib::audio {

// scalar: one output at a time (the reference); sse2: 4 outputs per register (every x86-64);
// avx: 8 per register, only on processors that report it.
enum class FirPath { scalar, sse2, avx };

// Whether this build and this processor can run the path.
bool fir_path_supported(FirPath path);
// The widest supported path: the one in use by default.
FirPath best_fir_path();
// The path itself when supported, else the widest supported one below it.
FirPath supported_fir_path(FirPath wanted);
const char* fir_path_name(FirPath path);

// out[i] = sum over k = 0 ... taps.size() - 1 of taps[k] * work[i + k], for i < out.size().
// Throws std::length_error when work holds fewer than out.size() + taps.size() - 1 samples
// (or taps is empty while out is not). An unsupported path runs as supported_fir_path(path).
void fir_filter_into(FirPath path, std::span<const float> taps, std::span<const float> work, std::span<float> out);

}  // namespace ulo_lib::audio
