/*
 * Checks the conversion of interleaved float microphone audio to 16 kHz mono 16-bit samples. The
 * Downsampler tests pin down known numbers: filter size, outputs per buffer, clamping, the carried
 * read position, and the chunk that feed hands to its consumer. The DownsamplerPaths tests instead
 * take the scalar code as the reference and require the vector code to match it bit for bit, first
 * in the separate filter, mix and conversion functions, then over whole streams. A converter keeps
 * its delay line and read position between buffers, so compared instances must receive the same
 * buffers in the same order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "audio/downsampler.hpp"

using ulo_lib::audio::Downsampler;
using ulo_lib::audio::fir_filter_into;
using ulo_lib::audio::MicChunk;
using ulo_lib::audio::mix_to_mono;
using ulo_lib::audio::native_mono;
using ulo_lib::audio::SimdPath;
using ulo_lib::audio::to_i16;
using ulo_lib::audio::to_i16_into;

namespace {

// Returns n frames, interleaved, with the same value in each channel of a frame, so mixing down to
// mono leaves the signal's level as it was.
std::vector<float> sine(double hz, double rate, std::size_t n, std::size_t channels = 1, double amp = 0.5) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      out.push_back(static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
  return out;
}

// Gives the level as a fraction of full scale, using the same 32767 as to_i16. The skip must be
// smaller than v.size(), because their difference is the divisor.
double rms(const std::vector<std::int16_t>& v, std::size_t skip = 0) {
  double s = 0;
  for (std::size_t i = skip; i < v.size(); ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(v.size() - skip)) / 32767.0;
}

}  // namespace

// The step is the input rate over 16000, so 44100 gives 2.75625 input frames per output. Rates up
// to 16000 get no filter at all.
TEST(Downsampler, TapsAndStepPerRate) {
  struct Row {
    std::uint32_t rate;
    std::size_t taps;
    double step;
  };
  // 16001 is the lowest whole rate that needs the filter: it already has 31 taps although its step
  // is barely above one.
  for (auto r : {Row{8000, 0, 0.5}, Row{11025, 0, 0.6890625}, Row{16000, 0, 1.0}, Row{16001, 31, 16001 / 16000.0},
                 Row{22050, 43, 1.378125}, Row{24000, 47, 1.5}, Row{32000, 63, 2.0}, Row{44100, 87, 2.75625},
                 Row{48000, 95, 3.0}, Row{88200, 175, 5.5125}, Row{96000, 191, 6.0}, Row{192000, 381, 12.0}}) {
    SCOPED_TRACE(r.rate);
    Downsampler d(r.rate, 2);
    EXPECT_EQ(d.taps().size(), r.taps);
    // An output needs its newest sample and the taps - 1 samples before it, so that many are
    // carried from one buffer to the next.
    EXPECT_EQ(d.delay_line().size(), r.taps ? r.taps - 1 : 0);
    EXPECT_DOUBLE_EQ(d.step(), r.step);
    EXPECT_EQ(d.keep_native(), r.rate > 16000);
    if (r.taps) {
      // Taps that add up to one leave a constant signal at its level. The 0.0 start makes the sum
      // run in double.
      double sum = std::accumulate(d.taps().begin(), d.taps().end(), 0.0);
      EXPECT_NEAR(sum, 1.0, 1e-5);
      // Symmetric, peak in the middle.
      EXPECT_FLOAT_EQ(d.taps().front(), d.taps().back());
      // The filtered rates have odd tap counts, so there is a single middle: index 47 of 95.
      EXPECT_EQ(std::max_element(d.taps().begin(), d.taps().end()) - d.taps().begin(), std::ptrdiff_t(r.taps / 2));
    }
  }
  EXPECT_EQ(Downsampler(48000, 0).channels(), 1u);  // no channels counts as one
}

TEST(Downsampler, Mono48kBuffersOf480Give160Each) {
  Downsampler d(48000, 1);
  auto s = sine(440, 48000, 4800);
  for (int b = 0; b < 10; ++b) {
    // The step is 3, so 480 frames give exactly 160 outputs and the read position lands on the
    // start of the next buffer.
    auto out = d.process(std::span<const float>(s).subspan(b * 480, 480));
    EXPECT_EQ(out.size(), 160u);
    EXPECT_DOUBLE_EQ(d.position(), 0.0);
  }
}

TEST(Downsampler, Mono441kBuffersOf448CarryThePosition) {
  Downsampler d(44100, 1);
  std::vector<float> buf(448, 0.1f);
  const std::size_t sizes[] = {163, 163, 162, 163};
  // Each position is the old one plus outputs times 2.75625, less the 448 frames used up. First
  // 163 * 2.75625 - 448 = 1.26875; the third buffer starts at 2.5375, so 162 outputs are enough to
  // pass its end, leaving 1.05.
  const double positions[] = {1.26875, 2.5375, 1.05, 2.31875};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.process(buf).size(), sizes[i]);
    EXPECT_NEAR(d.position(), positions[i], 1e-9);
  }
}

TEST(Downsampler, BuffersShorterThanAFrameChangeNothing) {
  Downsampler d(48000, 2);
  // 100 frames at step 3 give 34 outputs and leave the position at 2, so a reset to zero by the
  // tiny buffers below would show.
  auto one = sine(440, 48000, 100, 2);
  (void)d.process(one);
  auto delay = d.delay_line();
  auto pos = d.position();
  // Zero samples, then one sample, which is half of a stereo frame.
  for (auto n : {0u, 1u}) {
    std::vector<float> tiny(n, 0.7f);
    EXPECT_TRUE(d.process(tiny).empty());
    EXPECT_EQ(d.delay_line(), delay);
    EXPECT_EQ(d.position(), pos);
  }
  // An incomplete last frame is ignored, not carried.
  Downsampler a(16000, 2), b(16000, 2);
  EXPECT_EQ(a.process(std::vector<float>{0.5f, 0.5f, 0.9f}), b.process(std::vector<float>{0.5f, 0.5f}));
}

TEST(Downsampler, At16kEveryFrameMeanOneForOne) {
  Downsampler d(16000, 2);
  std::vector<float> buf{0.5f, -0.5f, 0.25f, 0.25f, 1.0f, 1.0f, -0.2f, -0.4f};
  auto out = d.process(buf);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 0);  // (0.5, -0.5)
  // 8191.75 before the cast, which drops the fraction and gives 8191.
  EXPECT_EQ(out[1], std::int16_t(0.25f * 32767.0f));
  EXPECT_EQ(out[2], 32767);
  // The expected value repeats the mean in float arithmetic, so it carries the same rounding as a
  // sum over the two channels.
  EXPECT_EQ(out[3], to_i16((-0.2f + -0.4f) / 2.0f));
  EXPECT_TRUE(d.taps().empty());
}

// With a step of 0.5, three frames are read at 0, 0.5, 1, 1.5, 2 and 2.5. The read at 1.5 gives
// (0.5 + 0.25) / 2 = 0.375; the one at 2.5 has no next frame to blend with.
TEST(Downsampler, At8kEachFrameGivesTwo) {
  Downsampler d(8000, 1);
  auto out = d.process(std::vector<float>{0.0f, 0.5f, 0.25f});
  // The second of each pair lies halfway to the next frame; the last frame repeats its value.
  std::vector<std::int16_t> want{0, to_i16(0.25f), to_i16(0.5f), to_i16(0.375f), to_i16(0.25f), to_i16(0.25f)};
  EXPECT_EQ(out, want);
  EXPECT_DOUBLE_EQ(d.position(), 0.0);
}

TEST(Downsampler, ClampsAndTruncates) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // The scale is the same on both sides, so the lowest result is -32767, not -32768. Casting goes
  // toward zero: 0.99999 * 32767 is about 32766.67 and gives 32766, and its negative gives -32766.
  // NaN needs a defined result because casting it to an integer has none.
  for (auto r : {Row{1.5f, 32767}, Row{-1.5f, -32767}, Row{1.0f, 32767}, Row{-1.0f, -32767}, Row{0.99999f, 32766},
                 Row{-0.99999f, -32766}, Row{0.0f, 0}, Row{1e-6f, 0}, Row{-1e-6f, 0}, Row{std::nanf(""), 0}}) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(to_i16(r.in), r.out);
    Downsampler d(16000, 1);
    // At 16 kHz mono there is neither a filter nor a change of rate, so the sample must come
    // through process just as to_i16 gives it.
    EXPECT_EQ(d.process(std::vector<float>{r.in}), std::vector<std::int16_t>{r.out});
  }
}

TEST(Downsampler, NativeMonoOnePerCompleteFrame) {
  // Five samples hold two stereo frames: the first cancels to 0, the second is clamped, and the
  // lone 0.3 is dropped.
  EXPECT_EQ(native_mono(std::vector<float>{0.5f, -0.5f, 1.5f, 1.5f, 0.3f}, 2), (std::vector<std::int16_t>{0, 32767}));
  // A channel count of zero is taken as mono here too, so both samples count as frames.
  EXPECT_EQ(native_mono(std::vector<float>{0.99999f, -1.5f}, 0), (std::vector<std::int16_t>{32766, -32767}));
  EXPECT_TRUE(native_mono(std::vector<float>{0.1f}, 2).empty());
}

TEST(Downsampler, FilterKeepsTheVoiceBandAndStopsWhatAliases) {
  // 1 kHz passes; 12 kHz at 48 kHz would fold to 4 kHz without the low-pass.
  auto level = [](double hz) {
    Downsampler d(48000, 2);
    auto s = sine(hz, 48000, 48000, 2);
    std::vector<std::int16_t> out;
    // 960 samples are 480 stereo frames, so 100 buffers of 160 outputs make the 16000 expected
    // below.
    for (std::size_t off = 0; off < s.size(); off += 960) {
      auto part = d.process(std::span<const float>(s).subspan(off, 960));
      out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(out.size(), 16000u);
    // The first 200 outputs (12.5 ms) are left out, since the filter is still filling from its
    // initial delay line there.
    return rms(out, 200);
  };
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The limit of 0.005 for 12
  // kHz is about 37 dB below that.
  EXPECT_NEAR(level(1000), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_LT(level(12000), 0.005);
}

TEST(Downsampler, NoSeamsAtBufferBoundaries) {
  // With whole positions (48 kHz, step 3) the carried delay line makes buffer-by-buffer output
  // identical to one long buffer.
  auto s = sine(700, 48000, 4800);
  Downsampler whole(48000, 1), parts(48000, 1);
  auto a = whole.process(s);
  std::vector<std::int16_t> b;
  // 480 is a multiple of the step, so each part starts at position 0 and reads the same input
  // frames as the single long buffer.
  for (std::size_t off = 0; off < s.size(); off += 480) {
    auto p = parts.process(std::span<const float>(s).subspan(off, 480));
    b.insert(b.end(), p.begin(), p.end());
  }
  EXPECT_EQ(a, b);
}

TEST(Downsampler, FeedMakesTheChunk) {
  std::vector<MicChunk> got;
  // The consumer runs before feed returns, which is why the test reads the chunks without waiting.
  // Both converters append to one vector, so the order of the feed calls decides the indexes
  // below.
  Downsampler fast(48000, 2, [&](MicChunk c) { got.push_back(std::move(c)); });
  fast.feed(sine(440, 48000, 480, 2));
  Downsampler slow(16000, 1, [&](MicChunk c) { got.push_back(std::move(c)); });
  slow.feed(sine(440, 16000, 160));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rate, 48000u);
  EXPECT_EQ(got[0].pcm16k.size(), 160u);
  EXPECT_EQ(got[0].native.size(), 480u);
  EXPECT_EQ(got[1].rate, 16000u);
  EXPECT_EQ(got[1].pcm16k.size(), 160u);
  EXPECT_TRUE(got[1].native.empty());
}

namespace {

constexpr std::uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000};

// Asks the running processor, so a path it cannot execute is left out. The list can be empty, and
// loops over it then compare nothing.
std::vector<SimdPath> vector_paths() {
  std::vector<SimdPath> out;
  for (auto p : {SimdPath::sse2, SimdPath::avx})
    if (ulo_lib::audio::simd_path_supported(p)) out.push_back(p);
  return out;
}

// Mostly speech-level noise, with full-scale peaks, overloads and tiny (subnormal) values mixed in,
// so rounding differences anywhere in a sum would show.
std::vector<float> random_samples(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<float> out(n);
  for (auto& v : out) {
    const int p = pick(rng);
    // Out of 100 draws about 2 reach up to 4.0 and get clamped later, 2 fall below the smallest
    // normal float (about 1.2e-38), 46 are quiet and 50 are loud.
    v = p < 2 ? u(rng) * 4.0f : p < 4 ? u(rng) * 1e-39f : u(rng) * (p < 50 ? 0.05f : 0.7f);
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes tells -0 from +0 and lets equal NaNs match, neither of which == on floats
  // does. The empty case is settled first because data() may then be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

TEST(DownsamplerPaths, TheVectorPathIsTheOneInUse) {
  EXPECT_TRUE(ulo_lib::audio::simd_path_supported(SimdPath::scalar));
  // A new converter picks the best path by itself; set_simd_path is needed only to force another
  // one.
  EXPECT_EQ(Downsampler(48000, 2).simd_path(), ulo_lib::audio::best_simd_path());
#if defined(__x86_64__)
  EXPECT_TRUE(ulo_lib::audio::simd_path_supported(SimdPath::sse2));
  // SSE2 is part of the x86-64 baseline, so the scalar code is never the best choice there.
  EXPECT_NE(ulo_lib::audio::best_simd_path(), SimdPath::scalar);
#endif
  Downsampler d(48000, 2);
  d.set_simd_path(SimdPath::scalar);
  EXPECT_EQ(d.simd_path(), SimdPath::scalar);
  d.set_simd_path(SimdPath::avx);  // taken as the widest this processor runs
  EXPECT_EQ(d.simd_path(), ulo_lib::audio::supported_simd_path(SimdPath::avx));
}

TEST(DownsamplerPaths, FilterOutputsAreBitIdenticalToTheScalarSums) {
  // Every tap count of the rate table, and output counts across every block size and tail.
  std::vector<std::size_t> counts;
  for (std::size_t c = 0; c <= 70; ++c) counts.push_back(c);
  for (std::size_t c : {95u, 160u, 441u, 480u, 1536u, 4801u}) counts.push_back(c);
  for (std::uint32_t rate : kRates) {
    Downsampler d(rate, 1);
    // Rates up to 16 kHz have no filter to compare.
    if (d.taps().empty()) continue;
    const std::size_t n = d.taps().size();
    for (std::size_t count : counts) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << count << " outputs");
      // Each output reads n consecutive samples and moves on by one, so count outputs need count +
      // n - 1: 160 outputs with 95 taps read 254 samples.
      const auto work = random_samples(count + n - 1, static_cast<std::uint32_t>(rate + count));
      // The two result buffers start with different values (-7 here, 7 for the vector path), so an
      // output that one side fails to write shows as a difference.
      std::vector<float> want(count, -7.0f);
      fir_filter_into(SimdPath::scalar, d.taps(), work, want);
      for (auto path : vector_paths()) {
        SCOPED_TRACE(ulo_lib::audio::simd_path_name(path));
        std::vector<float> got(count, 7.0f);
        fir_filter_into(path, d.taps(), work, got);
        EXPECT_TRUE(same_bits(got, want));
      }
    }
  }
}

// With 5 taps, 10 samples are enough for 10 - 5 + 1 = 6 outputs. Asking for 7 must throw, and so
// must an empty tap list.
TEST(DownsamplerPaths, FilterRefusesAShortWorkBuffer) {
  const std::vector<float> taps(5, 0.2f), work(10, 0.5f);
  std::vector<float> out(7);
  for (auto path : {SimdPath::scalar, SimdPath::sse2, SimdPath::avx}) {
    EXPECT_THROW(fir_filter_into(path, taps, work, out), std::length_error);
    EXPECT_THROW(fir_filter_into(path, {}, work, out), std::length_error);
    std::vector<float> fits(6);
    EXPECT_NO_THROW(fir_filter_into(path, taps, work, fits));
    EXPECT_FLOAT_EQ(fits[0], 0.5f);
    // No outputs need no input, so an empty work buffer is accepted here.
    EXPECT_NO_THROW(fir_filter_into(path, taps, {}, std::span<float>{}));
  }
}

TEST(DownsamplerPaths, StreamsAreBitIdenticalToTheScalarPathAtEveryRate) {
  // A second of random audio per rate, cut into buffers of several kinds: 10 ms, 32 ms, odd
  // sizes, cuts inside a frame (the incomplete frame is dropped on both sides alike) and one
  // buffer. Samples, the carried delay line and the read position must agree after every buffer.
  const auto paths = vector_paths();
  // Without a vector path the loops below would compare nothing and still pass, so that counts as
  // a failure here.
  ASSERT_FALSE(paths.empty());
  for (std::uint32_t rate : kRates) {
    for (std::size_t channels : {1u, 2u, 3u}) {
      const auto input = random_samples(rate * channels, rate * 3 + static_cast<std::uint32_t>(channels));
      std::mt19937 rng(rate);
      std::uniform_int_distribution<std::size_t> odd(1, 700);
      struct Split {
        const char* name;
        std::function<std::size_t()> next;
      };
      // Lengths are in samples. Dividing before multiplying by the channels keeps the timed
      // buffers on whole frames: 11025 Hz gives 110 frames for 10 ms and 352 for 32 ms.
      const Split splits[] = {
          {"10 ms", [&] { return rate / 100 * channels; }},
          {"32 ms", [&] { return rate * 32 / 1000 * channels; }},
          {"random frames", [&] { return odd(rng) * channels; }},
          {"random samples", [&] { return odd(rng); }},
          {"whole", [&] { return input.size(); }},
      };
      for (const auto& split : splits) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch, " << split.name);
        Downsampler ref(rate, channels);
        ref.set_simd_path(SimdPath::scalar);
        std::vector<Downsampler> fast;
        for (auto path : paths) {
          fast.emplace_back(rate, channels);
          fast.back().set_simd_path(path);
          ASSERT_EQ(fast.back().simd_path(), path);
        }
        std::size_t off = 0, buffers = 0, samples = 0;
        while (off < input.size()) {
          // The length is drawn once per buffer and shared by all converters, since each call of a
          // random split advances the generator. The last buffer is cut to what remains.
          const std::size_t len = std::min(split.next(), input.size() - off);
          const auto piece = std::span<const float>(input).subspan(off, len);
          off += len;
          const auto want = ref.process(piece);
          samples += want.size();
          for (auto& d : fast) {
            SCOPED_TRACE(testing::Message() << ulo_lib::audio::simd_path_name(d.simd_path()) << ", buffer " << buffers);
            // These checks stop the test at the first difference, because a wrong state would
            // carry over and make the later buffers differ as well.
            ASSERT_EQ(d.process(piece), want);
            ASSERT_TRUE(same_bits(d.delay_line(), ref.delay_line()));
            // Comparing the bits of the double allows no tolerance: a tiny drift in position would
            // add up over a long stream.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(d.position()), std::bit_cast<std::uint64_t>(ref.position()));
          }
          ++buffers;
        }
        // About a second at 16 kHz came out (less what cuts inside frames dropped).
        EXPECT_GT(samples, split.name == std::string("random samples") ? 15000u : 15990u);
      }
    }
  }
}

TEST(DownsamplerPaths, MixAndConversionAreBitIdenticalToTheScalarLoops) {
  const float inf = std::numeric_limits<float>::infinity();
  auto input = random_samples(3 * 1000 + 2, 11);
  // Signed zeros (0 + -0 is +0: the sum starts from 0.0f), NaN, infinities and the clamp's edges.
  const float odd[] = {-0.0f, -0.0f, 0.0f, -0.0f, std::nanf(""), 0.5f, inf, -inf, 1.0f, -1.0f, 0.99999f, -32768.5f};
  // From sample 40 on, the stereo mix meets these values at frame 20, so only its 333-frame case
  // includes them. There inf and -inf share a frame and their sum is NaN.
  std::copy(std::begin(odd), std::end(odd), input.begin() + 40);
  for (std::size_t channels : {1u, 2u, 3u, 6u}) {
    for (std::size_t frames : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 17u, 333u}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, " << frames << " frames");
      // The extra channels - 1 samples are the longest possible incomplete frame, which the mix
      // must ignore.
      const auto buffer = std::span<const float>(input).subspan(0, frames * channels + channels - 1);
      std::vector<float> want(frames);
      mix_to_mono(SimdPath::scalar, buffer, channels, want);
      // One slot more than there are inputs: its 99 must survive the conversion.
      std::vector<std::int16_t> want16(frames + 1, 99);
      to_i16_into(SimdPath::scalar, want, want16);
      for (auto path : vector_paths()) {
        SCOPED_TRACE(ulo_lib::audio::simd_path_name(path));
        std::vector<float> got(frames, 5.0f);
        mix_to_mono(path, buffer, channels, got);
        EXPECT_TRUE(same_bits(got, want));
        std::vector<std::int16_t> got16(frames + 1, 99);  // only the inputs' length is written
        to_i16_into(path, got, got16);
        EXPECT_EQ(got16, want16);
        EXPECT_EQ(native_mono(buffer, channels, path), native_mono(buffer, channels, SimdPath::scalar));
      }
    }
  }
  // The conversion itself, sample by sample, against the scalar function.
  const std::vector<float> edges(std::begin(odd), std::end(odd));
  std::vector<std::int16_t> conv(edges.size());
  for (auto path : vector_paths()) {
    to_i16_into(path, edges, conv);
    for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(conv[i], to_i16(edges[i])) << edges[i];
  }
  std::vector<float> few(3);
  // Five samples hold two complete stereo frames, but three outputs are asked for.
  EXPECT_THROW(mix_to_mono(SimdPath::sse2, std::vector<float>(5), 2, few), std::length_error);
  // Unlike the converter and native_mono, the mix does not take zero channels as one; it refuses
  // them.
  EXPECT_THROW(mix_to_mono(SimdPath::scalar, std::vector<float>(5), 0, few), std::invalid_argument);
}

TEST(DownsamplerPaths, FeedsDeviceRateCopyIsNativeMono) {
  for (std::size_t channels : {1u, 2u, 3u}) {
    SCOPED_TRACE(channels);
    std::vector<MicChunk> got;
    Downsampler d(44100, channels, [&](MicChunk c) { got.push_back(std::move(c)); });
    // Three full buffers of 441 frames and one sample over. That sample is a whole frame in mono
    // and an incomplete one otherwise, yet feed still delivers a chunk for it, with an empty
    // native copy when no frame is complete.
    const auto input = random_samples(441 * channels * 3 + 1, 5);
    for (std::size_t off = 0; off < input.size(); off += 441 * channels) {
      const auto piece = std::span<const float>(input).subspan(off, std::min(441 * channels, input.size() - off));
      d.feed(piece);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().native, native_mono(piece, channels, SimdPath::scalar));
    }
    EXPECT_EQ(got.size(), 4u);  // the last, shorter than a frame except in mono
  }
}
