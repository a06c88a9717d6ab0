// The voice gate over a scripted model: opening with its pre-roll, shutting, the speaker's finish,
// the threshold, and the pairing of 16 kHz frames with device-rate samples.
#include <gtest/gtest.h>

#include <numeric>

#include "gate/gate.hpp"
#include "gate/script_model.hpp"
#include "runtime/log.hpp"

using namespace ulo_lib::gate;
using ulo_test::frames;
using ulo_test::script;

namespace {

// Frame k is 512 samples of the value k, so what the gate sends tells which frames it sent.
std::vector<std::int16_t> frame_of(std::size_t k) {
  return std::vector<std::int16_t>(kFrame, static_cast<std::int16_t>(k));
}

std::vector<std::int16_t> frames_of(std::size_t from, std::size_t to) {
  std::vector<std::int16_t> out;
  for (std::size_t k = from; k < to; ++k) {
    auto f = frame_of(k);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Pushes frames one at a time at 16 kHz; the output of each push.
std::vector<GateOutput> push_each(VoiceGate& g, std::size_t from, std::size_t to) {
  std::vector<GateOutput> out;
  for (std::size_t k = from; k < to; ++k) out.push_back(g.push(frame_of(k), {}, 16000));
  return out;
}

}  // namespace

TEST(VoiceGate, OpensAfterThreeSpeechFramesWithTenFramesOfPreroll) {
  VoiceGate g(script(frames(std::string(20, '.') + "SSS")));
  ulo::log::Capture cap;
  auto outs = push_each(g, 0, 23);
  for (std::size_t k = 0; k < 22; ++k) EXPECT_TRUE(outs[k].pcm16k.empty()) << k;
  EXPECT_EQ(outs[22].pcm16k, frames_of(13, 23));  // the 10 newest frames, the three speech ones among them
  EXPECT_EQ(outs[22].pcm16k.size(), 5120u);
  EXPECT_EQ(outs[22].event, GateEvent::None);
  EXPECT_TRUE(g.is_open());
  EXPECT_EQ(g.preroll_frames(), 0u);
  EXPECT_TRUE(cap.contains("voice gate open"));
}

TEST(VoiceGate, ShortPrerollSendsAllFramesJudged) {
  VoiceGate g(script(frames("..SSS")));
  auto out = g.push(frames_of(0, 5), {}, 16000);  // one push, five frames
  EXPECT_EQ(out.pcm16k, frames_of(0, 5));
}

TEST(VoiceGate, ShutsAfterThirteenSilentFramesAndTheSpeakerFinishesAfterFortySeven) {
  VoiceGate g(script(frames("SSS")));
  ulo::log::Capture cap;
  auto outs = push_each(g, 0, 3 + 47 + 5);
  EXPECT_EQ(outs[2].pcm16k, frames_of(0, 3));
  for (std::size_t k = 3; k < 16; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(outs[k].pcm16k, frame_of(k));  // the silent frames while open are sent
    EXPECT_EQ(outs[k].event, k == 15 ? GateEvent::Shut : GateEvent::None);
  }
  EXPECT_FALSE(g.is_open());
  EXPECT_TRUE(cap.contains("voice gate shut, 512 ms sent"));  // (3 + 13) frames of 32 ms
  for (std::size_t k = 16; k < outs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(outs[k].pcm16k.empty());
    // 34 silent frames after the shut: 47 in a row, reported once.
    EXPECT_EQ(outs[k].event, k == 49 ? GateEvent::SpeakerFinished : GateEvent::None);
  }
  EXPECT_TRUE(cap.contains("the speaker finished"));
}

TEST(VoiceGate, TwoSpeechFramesKeepItShutButStillArmTheFinish) {
  VoiceGate g(script(frames("SS")));
  auto outs = push_each(g, 0, 2 + 47 + 3);
  for (std::size_t k = 0; k < outs.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(outs[k].pcm16k.empty());
    EXPECT_EQ(outs[k].event, k == 48 ? GateEvent::SpeakerFinished : GateEvent::None);
  }
  EXPECT_FALSE(g.is_open());
}

TEST(VoiceGate, NothingIsReportedBeforeTheFirstSpeech) {
  VoiceGate g(script(frames("")));
  for (auto& o : push_each(g, 0, 100)) EXPECT_EQ(o.event, GateEvent::None);
}

TEST(VoiceGate, OneChunkOfFortySevenSilentFramesAfterSpeechReportsTheFinish) {
  VoiceGate g(script(frames("SSS")));
  (void)g.push(frames_of(0, 3), {}, 16000);
  ulo::log::Capture cap;
  auto out = g.push(frames_of(3, 3 + 47), {}, 16000);
  EXPECT_EQ(out.event, GateEvent::SpeakerFinished);  // the shut in the same push ranks lower
  EXPECT_EQ(out.pcm16k, frames_of(3, 16));
  EXPECT_TRUE(cap.contains("voice gate shut, 512 ms sent"));
  EXPECT_TRUE(cap.contains("the speaker finished"));
}

TEST(VoiceGate, ExactlyPointFourIsSpeech) {
  struct Row {
    float p;
    bool opens;
  };
  for (auto r : {Row{0.4f, true}, Row{std::nextafter(0.4f, 0.0f), false}, Row{1.0f, true}, Row{0.0f, false}}) {
    SCOPED_TRACE(r.p);
    VoiceGate g(script([p = r.p](std::size_t) { return p; }));
    (void)g.push(frames_of(0, 3), {}, 16000);
    EXPECT_EQ(g.is_open(), r.opens);
  }
}

TEST(VoiceGate, SpeechInTheMiddleOfASilenceRestartsTheCount) {
  // 40 silent, 1 speech, 46 silent: no finish yet; the 47th silent frame after it brings it.
  std::string p = "SSS" + std::string(40, '.') + "S" + std::string(47, '.');
  VoiceGate g(script(frames(p)));
  auto outs = push_each(g, 0, p.size());
  std::vector<std::size_t> finishes;
  for (std::size_t k = 0; k < outs.size(); ++k)
    if (outs[k].event == GateEvent::SpeakerFinished) finishes.push_back(k);
  EXPECT_EQ(finishes, std::vector<std::size_t>{p.size() - 1});
}

TEST(VoiceGate, SamplesShortOfAFrameWait) {
  VoiceGate g(script(frames("SSSS")));
  auto out = g.push(std::vector<std::int16_t>(kFrame * 3 + 100, 7), {}, 16000);
  EXPECT_EQ(out.pcm16k.size(), kFrame * 3);
  EXPECT_EQ(g.pending16k(), 100u);
  out = g.push(std::vector<std::int16_t>(kFrame - 100, 7), {}, 16000);
  EXPECT_EQ(out.pcm16k.size(), kFrame);
  EXPECT_EQ(g.pending16k(), 0u);
}

TEST(VoiceGate, PairsEachFrameWith1536SamplesAt48k) {
  VoiceGate g(script([](std::size_t) { return 0.9f; }));
  std::size_t sent16k = 0, sent48k = 0;
  // 10 ms buffers: 160 samples at 16 kHz, 480 at 48 kHz.
  for (int b = 0; b < 100; ++b) {
    auto out = g.push(std::vector<std::int16_t>(160, 1), std::vector<std::int16_t>(480, 2), 48000);
    EXPECT_EQ(out.native.size(), out.pcm16k.size() * 3) << b;
    sent16k += out.pcm16k.size();
    sent48k += out.native.size();
  }
  EXPECT_EQ(sent16k, 31 * kFrame);
  EXPECT_EQ(sent48k, 31 * 1536u);
  EXPECT_DOUBLE_EQ(g.carry(), 0.0);
}

TEST(VoiceGate, PairsFramesWith1411Or1412SamplesAt44k) {
  VoiceGate g(script([](std::size_t) { return 0.9f; }));
  std::vector<std::size_t> parts;
  for (std::size_t k = 0; k < 10; ++k) {
    // More device-rate samples than needed, so the pairing alone decides.
    auto out = g.push(frame_of(k), std::vector<std::int16_t>(1500, 3), 44100);
    if (k == 2) {
      EXPECT_EQ(out.native.size(), 3 * 1411u);  // the pre-roll's three parts
    } else if (k > 2) {
      parts.push_back(out.native.size());
    }
  }
  EXPECT_EQ(parts, (std::vector<std::size_t>{1411, 1412, 1411, 1411, 1411, 1411, 1412}));
  // Five frames take 7056 samples: frames 0..4 = 3 * 1411 + 1411 + 1412.
  EXPECT_EQ(3 * 1411 + parts[0] + parts[1], 7056u);
}

TEST(VoiceGate, ShortDeviceRateSideKeepsTheDebt) {
  VoiceGate g(script([](std::size_t) { return 0.9f; }));
  (void)g.push(frames_of(0, 3), std::vector<std::int16_t>(3 * 1536, 1), 48000);  // open
  auto out = g.push(frame_of(3), std::vector<std::int16_t>(1000, 1), 48000);
  EXPECT_EQ(out.native.size(), 1000u);
  EXPECT_DOUBLE_EQ(g.carry(), 536.0);
  out = g.push(frame_of(4), std::vector<std::int16_t>(2072, 1), 48000);
  EXPECT_EQ(out.native.size(), 2072u);
  EXPECT_DOUBLE_EQ(g.carry(), 0.0);
  // A push without device-rate samples that leaves none pending forgets the debt.
  out = g.push(frame_of(5), {}, 48000);
  EXPECT_TRUE(out.native.empty());
  EXPECT_DOUBLE_EQ(g.carry(), 0.0);
}

TEST(VoiceGate, NoDeviceRateSamplesAt16k) {
  VoiceGate g(script([](std::size_t) { return 0.9f; }));
  for (std::size_t k = 0; k < 10; ++k) {
    auto out = g.push(frame_of(k), {}, 16000);
    EXPECT_TRUE(out.native.empty());
    EXPECT_DOUBLE_EQ(g.carry(), 0.0);
  }
}
