// Built with -ffp-contract=off (see CMakeLists.txt): a fused multiply-add would round once where
// the filter rounds twice and the paths would stop agreeing.
#include "audio/kernels.hpp"

#include <stdexcept>

#if defined(__x86_64__) || defined(__SSE2__)
// Mixes interleaved float frames to mono, runs the FIR over them and converts samples to 16 bits.
// The public functions check sizes first, resolve the wanted path through supported_simd_path,
// then pass raw pointers to kernels that check nothing themselves. A vector kernel takes whole
// blocks and hands the rest to narrower code, ending in the scalar loops, so block size puts no
// limit on the lengths. The only state kept between calls is the cached AVX answer. This macro
// decides whether the vector kernels are compiled.
#define ULO_SIMD_X86 1
#include <immintrin.h>
#endif

namespace ulo_lib::audio {

namespace {

// Reads w[0] to w[count + n - 2]. With n = 3 and count = 2, y[0] uses w[0..2] and y[1] uses
// w[1..3]. A count of 0 does nothing, which the vector kernels rely on when no outputs are left
// over.
void fir_scalar(const float* t, std::size_t n, const float* w, float* y, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float* b = w + i;
    float acc = 0.0f;
    for (std::size_t k = 0; k < n; ++k) acc += t[k] * b[k];
    y[i] = acc;
  }
}

// Starting from 0.0f matters for the sign of zero: a lone -0.0f sample comes out as +0.0f, so the
// vector version has to add zero as well.
void mix_scalar(const float* in, std::size_t channels, float* out, std::size_t frames) {
  const float c = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < channels; ++ch) sum += in[f * channels + ch];
    out[f] = sum / c;
  }
}

#ifdef ULO_SIMD_X86

// Four registers of four outputs: enough independent additions in flight to hide the adder's
// latency. Lane j of a register holds output i + j and sees exactly the scalar sequence.
void fir_sse2(const float* t, std::size_t n, const float* w, float* y, std::size_t count) {
  std::size_t i = 0;
  // Counts are unsigned, so the test adds to i instead of subtracting from count, which would wrap
  // for short inputs. A count of 23 takes one block of 16, one of 4 and three scalar outputs.
  for (; i + 16 <= count; i += 16) {
    const float* b = w + i;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (std::size_t k = 0; k < n; ++k) {
      // One tap goes into all four lanes and meets 16 consecutive samples. Lane j of a1 reads w[i
      // + 4 + j + k], the sample output i + 4 + j needs for tap k. The start moves by one float
      // per tap, hence the unaligned loads.
      const __m128 c = _mm_set1_ps(t[k]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(c, _mm_loadu_ps(b + k)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(c, _mm_loadu_ps(b + k + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(c, _mm_loadu_ps(b + k + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(c, _mm_loadu_ps(b + k + 12)));
    }
    _mm_storeu_ps(y + i, a0);
    _mm_storeu_ps(y + i + 4, a1);
    _mm_storeu_ps(y + i + 8, a2);
    _mm_storeu_ps(y + i + 12, a3);
  }
  for (; i + 4 <= count; i += 4) {
    const float* b = w + i;
    __m128 a = _mm_setzero_ps();
    for (std::size_t k = 0; k < n; ++k) a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(t[k]), _mm_loadu_ps(b + k)));
    _mm_storeu_ps(y + i, a);
  }
  // Both pointers move by i, because output i starts its sum at w[i]. At most three outputs
  // remain.
  fir_scalar(t, n, w + i, y + i, count - i);
}

// The same with eight outputs per register; compiled for AVX alone (no FMA) and only called when
// the processor reports it.
__attribute__((target("avx"))) void fir_avx(const float* t, std::size_t n, const float* w, float* y,
                                            std::size_t count) {
  std::size_t i = 0;
  // A count of 45 takes one block of 32 and one of 8, then fir_sse2 gets 5: one register of four
  // and one scalar output.
  for (; i + 32 <= count; i += 32) {
    const float* b = w + i;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < n; ++k) {
      const __m256 c = _mm256_broadcast_ss(t + k);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(c, _mm256_loadu_ps(b + k)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(c, _mm256_loadu_ps(b + k + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(c, _mm256_loadu_ps(b + k + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(c, _mm256_loadu_ps(b + k + 24)));
    }
    _mm256_storeu_ps(y + i, a0);
    _mm256_storeu_ps(y + i + 8, a1);
    _mm256_storeu_ps(y + i + 16, a2);
    _mm256_storeu_ps(y + i + 24, a3);
  }
  for (; i + 8 <= count; i += 8) {
    const float* b = w + i;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t k = 0; k < n; ++k)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(t + k), _mm256_loadu_ps(b + k)));
    _mm256_storeu_ps(y + i, a);
  }
  // Clears the upper register halves before SSE code runs, avoiding the transition penalty on some
  // processors. The results are already stored, so nothing is lost.
  _mm256_zeroupper();
  fir_sse2(t, n, w + i, y + i, count - i);
}

// Four samples at a time: NaN to +0 (as the scalar test-and-replace), clamp, scale, truncate.
// After the clamp to [-1, 1] the second clamp cannot change anything, and the packing cannot
// saturate.
void to_i16_sse2(const float* in, std::int16_t* out, std::size_t n) {
  const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(32767.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128 a = _mm_loadu_ps(in + i), b = _mm_loadu_ps(in + i + 4);
    // The ordered compare gives all ones for a number and all zeros for NaN, so the AND turns NaN
    // into +0. It must precede the clamp: max returns its second operand on NaN, which would give
    // -1 and finally -32767.
    a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
    b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    a = _mm_mul_ps(_mm_min_ps(_mm_max_ps(a, lo), hi), scale);
    b = _mm_mul_ps(_mm_min_ps(_mm_max_ps(b, lo), hi), scale);
    // The conversion truncates whatever the rounding mode, as the scalar cast does: 0.5 becomes
    // 16383.5, then 16383. Packing puts a's four values before b's, which keeps the sample order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
  }
  for (; i < n; ++i) out[i] = to_i16(in[i]);
}

// Mono and stereo four frames at a time, each lane summed from 0.0f in channel order and divided
// (divps rounds as divss does); other channel counts one frame at a time.
void mix_sse2(const float* in, std::size_t channels, float* out, std::size_t frames) {
  std::size_t f = 0;
  const __m128 zero = _mm_setzero_ps();
  if (channels == 1) {
    const __m128 one = _mm_set1_ps(1.0f);
    for (; f + 4 <= frames; f += 4) _mm_storeu_ps(out + f, _mm_div_ps(_mm_add_ps(zero, _mm_loadu_ps(in + f)), one));
  } else if (channels == 2) {
    const __m128 two = _mm_set1_ps(2.0f);
    for (; f + 4 <= frames; f += 4) {
      const __m128 a = _mm_loadu_ps(in + 2 * f), b = _mm_loadu_ps(in + 2 * f + 4);
      // With a = L0 R0 L1 R1 and b = L2 R2 L3 R3, this picks L0 L1 L2 L3 and the next line R0 R1
      // R2 R3.
      const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_storeu_ps(out + f, _mm_div_ps(_mm_add_ps(_mm_add_ps(zero, left), right), two));
    }
  }
  // The input advances by samples and the output by frames. For three or more channels f is still
  // 0, so this call does all the work.
  mix_scalar(in + f * channels, channels, out + f, frames - f);
}

// The processor is asked once; initialization of the local static is thread-safe, so concurrent
// first calls are fine.
bool cpu_has_avx() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

#endif

}  // namespace

bool simd_path_supported(SimdPath path) {
  switch (path) {
    case SimdPath::scalar:
      return true;
#ifdef ULO_SIMD_X86
    case SimdPath::sse2:
      return true;
    case SimdPath::avx:
      return cpu_has_avx();
#else
    case SimdPath::sse2:
    case SimdPath::avx:
      return false;
#endif
  }
  return false;
}

// The order of the two tests matters: without vector code, avx first becomes sse2 and then scalar.
// Reversed, it would stop at an unsupported sse2.
SimdPath supported_simd_path(SimdPath wanted) {
  if (wanted == SimdPath::avx && !simd_path_supported(SimdPath::avx)) wanted = SimdPath::sse2;
  if (wanted == SimdPath::sse2 && !simd_path_supported(SimdPath::sse2)) wanted = SimdPath::scalar;
  return wanted;
}

SimdPath best_simd_path() { return supported_simd_path(SimdPath::avx); }

const char* simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::scalar:
      return "scalar";
    case SimdPath::sse2:
      return "sse2";
    case SimdPath::avx:
      return "avx";
  }
  return "unknown";
}

void fir_filter_into(SimdPath path, std::span<const float> taps, std::span<const float> work, std::span<float> out) {
  // Returning first lets empty taps pass when nothing is wanted, and keeps the size sum below from
  // wrapping when both are empty.
  if (out.empty()) return;
  // Four outputs with three taps need 4 + 3 - 1 = 6 samples.
  if (taps.empty() || work.size() < out.size() + taps.size() - 1)
    throw std::length_error("fir_filter_into: the work buffer is shorter than the outputs plus the taps less one");
  const float* t = taps.data();
  const std::size_t n = taps.size();
  // The path is resolved before dispatch because AVX instructions fault on a processor without
  // them.
  switch (supported_simd_path(path)) {
#ifdef ULO_SIMD_X86
    case SimdPath::avx:
      fir_avx(t, n, work.data(), out.data(), out.size());
      return;
    case SimdPath::sse2:
      fir_sse2(t, n, work.data(), out.data(), out.size());
      return;
#else
    case SimdPath::avx:
    case SimdPath::sse2:
#endif
    case SimdPath::scalar:
      fir_scalar(t, n, work.data(), out.data(), out.size());
      return;
  }
}

void to_i16_into(SimdPath path, std::span<const float> in, std::span<std::int16_t> out) {
  // The shorter span sets the length; outputs beyond it keep their old values.
  const std::size_t n = std::min(in.size(), out.size());
#ifdef ULO_SIMD_X86
  if (supported_simd_path(path) != SimdPath::scalar) {
    to_i16_sse2(in.data(), out.data(), n);
    return;
  }
#else
  (void)path;
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = to_i16(in[i]);
}

void mix_to_mono(SimdPath path, std::span<const float> buffer, std::size_t channels, std::span<float> out) {
  if (channels == 0) throw std::invalid_argument("mix_to_mono: no channels");
  // Dividing avoids the overflow that out.size() * channels could have. Seven stereo samples count
  // as three frames.
  if (buffer.size() / channels < out.size())
    throw std::length_error("mix_to_mono: the buffer holds fewer frames than the outputs");
#ifdef ULO_SIMD_X86
  if (supported_simd_path(path) != SimdPath::scalar) {
    mix_sse2(buffer.data(), channels, out.data(), out.size());
    return;
  }
#else
  (void)path;
#endif
  mix_scalar(buffer.data(), channels, out.data(), out.size());
}

}  // namespace ulo_lib::audio
