// Built with -ffp-contract=off (see CMakeLists.txt): a fused multiply-add would round once where
// the filter rounds twice and the paths would stop agreeing.
#include "audio/fir.hpp"

#include <stdexcept>

#if defined(__x86_64__) || defined(__SSE2__)
#define ULO_FIR_X86 1
#include <immintrin.h>
#endif

namespace ulo_lib::audio {

namespace {

// Sets the rounding order the vector versions reproduce: products are added one by one from tap 0
// upwards. Reads w up to index count + n - 2.
void fir_scalar(const float* t, std::size_t n, const float* w, float* y, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float* b = w + i;
    float acc = 0.0f;
    for (std::size_t k = 0; k < n; ++k) acc += t[k] * b[k];
    y[i] = acc;
  }
}

#ifdef ULO_FIR_X86

// Four registers of four outputs: enough independent additions in flight to hide the adder's
// latency. Lane j of a register holds output i + j and sees exactly the scalar sequence.
void fir_sse2(const float* t, std::size_t n, const float* w, float* y, std::size_t count) {
  std::size_t i = 0;
  // Takes blocks of 16 outputs, then 4, then single ones: a count of 39 is 32 + 4 + 3.
  for (; i + 16 <= count; i += 16) {
    const float* b = w + i;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (std::size_t k = 0; k < n; ++k) {
      // One tap is multiplied with consecutive samples, so the lanes run across outputs, not
      // across taps. Splitting one output's sum over lanes would regroup its additions and change
      // the rounding.
      const __m128 c = _mm_set1_ps(t[k]);
      // The window moves by one float per tap, so most loads are not 16-byte aligned and need the
      // unaligned form.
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
  // The 0 to 3 outputs left go through the scalar loop, since another full register would read and
  // write past the ends.
  fir_scalar(t, n, w + i, y + i, count - i);
}

// The same with eight outputs per register; compiled for AVX alone (no FMA) and only called when
// the processor reports it.
__attribute__((target("avx"))) void fir_avx(const float* t, std::size_t n, const float* w, float* y, std::size_t count) {
  std::size_t i = 0;
  // Blocks of 32, then 8, then the SSE2 version for up to 7 more: a count of 77 is 64 + 8, then 4
  // + 1 there.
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
  // Clears the upper register halves before SSE code runs, which avoids a slowdown on some
  // processors when the two are mixed. The sums are already stored by now.
  _mm256_zeroupper();
  fir_sse2(t, n, w + i, y + i, count - i);
}

bool cpu_has_avx() {
  // The processor is asked once, on the first call; the static's initialisation is thread-safe and
  // later calls read the stored answer.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

#endif

}  // namespace

bool fir_path_supported(FirPath path) {
  switch (path) {
    case FirPath::scalar:
      return true;
#ifdef ULO_FIR_X86
    // No run-time test is needed: this branch is compiled only where the build target already
    // includes SSE2.
    case FirPath::sse2:
      return true;
    case FirPath::avx:
      return cpu_has_avx();
#else
    case FirPath::sse2:
    case FirPath::avx:
      return false;
#endif
  }
  return false;
}

FirPath supported_fir_path(FirPath wanted) {
  // The order matters: AVX must drop to SSE2 first so that the next line can drop it further to
  // scalar in a build without the x86 versions.
  if (wanted == FirPath::avx && !fir_path_supported(FirPath::avx)) wanted = FirPath::sse2;
  if (wanted == FirPath::sse2 && !fir_path_supported(FirPath::sse2)) wanted = FirPath::scalar;
  return wanted;
}

FirPath best_fir_path() { return supported_fir_path(FirPath::avx); }

const char* fir_path_name(FirPath path) {
  switch (path) {
    case FirPath::scalar:
      return "scalar";
    case FirPath::sse2:
      return "sse2";
    case FirPath::avx:
      return "avx";
  }
  return "unknown";
}

void fir_filter_into(FirPath path, std::span<const float> taps, std::span<const float> work, std::span<float> out) {
  if (out.empty()) return;
  // The loops check no bounds themselves, so this test protects their reads. 512 outputs with 95
  // taps need 606 samples, which is a delay line of 94 plus 512 new ones. Empty taps are ruled out
  // first, so the subtraction cannot wrap.
  if (taps.empty() || work.size() < out.size() + taps.size() - 1)
    throw std::length_error("fir_filter_into: the work buffer is shorter than the outputs plus the taps less one");
  const float* t = taps.data();
  const std::size_t n = taps.size();
  // The path is resolved again here, so a caller that passes AVX on a processor without it gets a
  // slower version instead of an illegal instruction.
  switch (supported_fir_path(path)) {
#ifdef ULO_FIR_X86
    case FirPath::avx:
      fir_avx(t, n, work.data(), out.data(), out.size());
      return;
    case FirPath::sse2:
      fir_sse2(t, n, work.data(), out.data(), out.size());
      return;
#else
    // Without the x86 versions the resolved path is scalar; these labels share its body and keep
    // the switch complete.
    case FirPath::avx:
    case FirPath::sse2:
#endif
    case FirPath::scalar:
      fir_scalar(t, n, work.data(), out.data(), out.size());
      return;
  }
}

}  // namespace ulo_lib::audio
