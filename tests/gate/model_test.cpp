// The real voice model: ONNX Runtime opened at run time with API version 22, the embedded Silero
// model judging real espeak-ng speech and silence, and the sender on a link handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "audio/test_speech.hpp"
#include "gate/judge_frames.hpp"
#include "gate/silero.hpp"
#include "lib/voice/sender.hpp"
#include "runtime/log.hpp"

using namespace ulo_lib;
using link::LinkFrame;

namespace {

const char* kUtterance = "Please write down a short note about the weather tomorrow morning";

}  // namespace

TEST(VoiceModel, RuntimeOffersApi22AndTheModelTellsSpeechFromSilence) {
  ASSERT_TRUE(gate::ort_api_available());
  EXPECT_GT(gate::embedded_model().size(), 100000u);

  auto quiet = gate::load_voice_model();
  ASSERT_TRUE(quiet.ok()) << quiet.error().chain();
  std::array<std::int16_t, gate::kFrame> silence{};
  EXPECT_LT((*quiet)->probability(silence), 0.4f);

  auto speech = ulo_test::speech_16k(kUtterance);
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox is missing";
  auto model = gate::load_voice_model();
  ASSERT_TRUE(model.ok());
  auto p = judge(**model, speech);
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.4f);
  // Most of a spoken sentence is speech to the model.
  auto speech_frames = std::count_if(p.begin(), p.end(), [](float x) { return x >= 0.4f; });
  EXPECT_GT(speech_frames, static_cast<long>(p.size() / 2));
  for (float x : p) {
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 1.0f);
  }
}

TEST(VoiceModel, EachModelHasItsOwnState) {
  auto speech = ulo_test::speech_16k(kUtterance);
  ASSERT_FALSE(speech.empty());
  auto a = gate::load_voice_model();
  auto b = gate::load_voice_model();
  ASSERT_TRUE(a.ok() && b.ok());
  auto pa = judge(**a, speech);
  (void)judge(**b, std::vector<std::int16_t>(speech.size(), 0));  // b hears silence meanwhile
  auto c = gate::load_voice_model();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(judge(**c, speech), pa);  // a fresh instance judges the same sound the same way
}

TEST(VoiceModel, BrokenModelOrMissingLibraryFailsWithAText) {
  const unsigned char junk[] = "not an onnx model";
  auto bad = gate::load_voice_model_from(std::span<const unsigned char>(junk, sizeof junk));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("reading the model: ")) << bad.error().message();

  ulo_test::TempDir dir;
  auto missing = (dir.path() / "libonnxruntime.so.1").string();
  setenv("TOLVEX_ORT_LIBRARY", missing.c_str(), 1);
  auto none = gate::load_voice_model();
  unsetenv("TOLVEX_ORT_LIBRARY");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message().starts_with("opening ONNX Runtime " + missing)) << none.error().message();

  // Without a model the sender is the gate-off sender: every chunk is sent whole.
  setenv("TOLVEX_ORT_LIBRARY", missing.c_str(), 1);
  ulo::log::Capture cap;
  auto [handle, out] = link::new_link_queue();
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  (void)tx.try_send(MicChunk{std::vector<std::int16_t>(160, 1), {}, 16000});
  tx.reset();
  run_audio_sender(std::move(rx), handle);
  unsetenv("TOLVEX_ORT_LIBRARY");
  EXPECT_TRUE(cap.contains("voice gate off, every sound is sent: loading the voice model: opening ONNX Runtime"));
  auto f = out.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<LinkFrame::Audio>(f->value).samples.size(), 160u);
}

TEST(VoiceModel, RealSpeechThroughTheSenderGivesAudioThenPauseThenPauseAndOver) {
  auto speech = ulo_test::speech_16k(kUtterance);
  ASSERT_GT(speech.size(), 16000u);
  std::vector<std::int16_t> sound(8000, 0);  // 0.5 s of silence first
  sound.insert(sound.end(), speech.begin(), speech.end());
  sound.insert(sound.end(), 16000 * 5 / 2, 0);  // 2.5 s of silence after

  auto [handle, out] = link::new_link_queue();
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  ulo::log::Capture cap;
  std::thread sender([rx = std::move(rx), handle]() mutable { run_audio_sender(std::move(rx), handle); });
  for (std::size_t off = 0; off < sound.size(); off += 160) {
    auto end = std::min(sound.size(), off + 160);
    (void)tx.try_send(MicChunk{std::vector<std::int16_t>(sound.begin() + off, sound.begin() + end), {}, 16000});
  }
  tx.reset();
  sender.join();
  handle = {};

  // Audio frames collapse into one "A" per run.
  std::vector<std::string> wire;
  std::size_t audio = 0;
  while (auto f = out.try_recv()) {
    if (auto* t = f->text_ptr()) {
      wire.push_back(*t);
    } else {
      audio += std::get<LinkFrame::Audio>(f->value).samples.size();
      if (wire.empty() || wire.back() != "A") wire.push_back("A");
    }
  }
  EXPECT_EQ(wire, (std::vector<std::string>{"A", R"({"type":"pause"})", R"({"type":"pause"})", R"({"type":"over"})"}));
  EXPECT_TRUE(cap.contains("voice gate open"));
  EXPECT_TRUE(cap.contains("voice gate shut, "));
  EXPECT_TRUE(cap.contains("the speaker finished"));
  // Most of the speech went out, and hardly any of the leading silence.
  EXPECT_GT(audio, speech.size() * 3 / 4);
  EXPECT_LT(audio, speech.size() + 16000);
}
