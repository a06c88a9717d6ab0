// The chunk consumer and the audio sender over a scripted model: "ulo:mic", the level, the rate
// announcement, the frames and texts in order, and the gate off.
#include <gtest/gtest.h>

#include <thread>

#include "gate/script_model.hpp"
#include "lib/voice/sender.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"

using namespace ulo_lib;
using link::LinkFrame;
using ulo_test::frames;

namespace {

// What the sender put on the link, as a compact script: "A<n>" an audio frame of n samples, or
// the text itself.
struct Wire {
  std::vector<LinkFrame> frames;
  std::vector<std::string> script() const {
    std::vector<std::string> out;
    for (auto& f : frames) {
      if (auto* t = f.text_ptr()) out.push_back(*t);
      else out.push_back("A" + std::to_string(std::get<LinkFrame::Audio>(f.value).samples.size()));
    }
    return out;
  }
  std::size_t audio_samples() const {
    std::size_t n = 0;
    for (auto& f : frames)
      if (!f.is_text()) n += std::get<LinkFrame::Audio>(f.value).samples.size();
    return n;
  }
};

// Runs the sender over `chunks` (all queued, then the channel closed) with a scripted model (or
// a failing one), and gives what it sent.
Wire send_all(std::vector<MicChunk> chunks, ModelFactory factory, bool with_link = true) {
  Wire w;
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  for (auto& c : chunks) (void)tx.try_send(std::move(c));
  tx.reset();
  std::optional<FrameSink> sink;
  if (with_link) sink = [&w](LinkFrame f) { w.frames.push_back(std::move(f)); };
  run_audio_sender(std::move(rx), sink, factory);
  return w;
}

ModelFactory scripted(std::function<float(std::size_t)> f) {
  return [f] { return ulo::Result<std::unique_ptr<gate::VoiceModel>>(ulo_test::script(f)); };
}
ModelFactory failing(std::string why) {
  return [why] { return ulo::Result<std::unique_ptr<gate::VoiceModel>>(ulo::Error(why)); };
}

// n chunks of 10 ms at `rate` (16 kHz copy always; device-rate copy above 16 kHz).
std::vector<MicChunk> chunks_10ms(std::size_t n, std::uint32_t rate) {
  std::vector<MicChunk> out;
  for (std::size_t i = 0; i < n; ++i) {
    MicChunk c;
    c.pcm16k.assign(160, 5);
    if (rate > 16000) c.native.assign(rate / 100, 6);
    c.rate = rate;
    out.push_back(std::move(c));
  }
  return out;
}

const std::string kPause = R"({"type":"pause"})";
const std::string kOver = R"({"type":"over"})";

}  // namespace

TEST(AudioSender, At48kTheRateGoesFirstAndFramesCarryDeviceRateSamples) {
  ulo::log::Capture cap;
  auto w = send_all(chunks_10ms(100, 48000), scripted([](std::size_t) { return 0.9f; }));
  auto s = w.script();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0], R"({"type":"audio","rate":48000})");
  EXPECT_EQ(std::count(s.begin(), s.end(), s[0]), 1);
  EXPECT_TRUE(cap.contains("the audio goes at the microphone's 48000 Hz"));
  EXPECT_EQ(w.audio_samples(), 31 * 1536u);
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i][0], 'A');
}

TEST(AudioSender, At16kNoAnnouncementAnd16kFrames) {
  ulo::log::Capture cap;
  auto w = send_all(chunks_10ms(100, 16000), scripted([](std::size_t) { return 0.9f; }));
  for (auto& x : w.script()) EXPECT_EQ(x[0], 'A') << x;
  EXPECT_EQ(w.audio_samples(), 31 * 512u);
  EXPECT_FALSE(cap.contains("the audio goes at"));
}

TEST(AudioSender, AnUtteranceIsAudioThenPauseThenPauseAndOver) {
  // One chunk per frame: 10 speech frames, then 60 silent ones.
  std::vector<MicChunk> chunks;
  for (int i = 0; i < 70; ++i) chunks.push_back(MicChunk{std::vector<std::int16_t>(512, 9), {}, 16000});
  auto w = send_all(std::move(chunks), scripted(frames(std::string(10, 'S'))));
  std::vector<std::string> want;
  want.push_back("A1536");                                  // the third speech frame opens: 3 frames
  for (int i = 0; i < 7 + 13; ++i) want.push_back("A512");  // speech, then the 13 silent frames
  want.push_back(kPause);
  want.push_back(kPause);  // 47 silent frames in a row: the speaker finished
  want.push_back(kOver);
  EXPECT_EQ(w.script(), want);
}

TEST(AudioSender, GateOffSendsEveryChunkWholeAfterTheAnnouncement) {
  ulo::log::Capture cap;
  auto chunks = chunks_10ms(3, 44100);
  chunks.push_back(MicChunk{{}, {}, 44100});  // an empty chunk
  auto w = send_all(std::move(chunks), failing("no runtime here"));
  EXPECT_EQ(w.script(), (std::vector<std::string>{R"({"type":"audio","rate":44100})", "A441", "A441", "A441", "A0"}));
  EXPECT_TRUE(cap.contains("voice gate off, every sound is sent: loading the voice model: no runtime here"));
}

TEST(AudioSender, WithoutALinkNothingIsSent) {
  ulo::log::Capture cap;
  auto w = send_all(chunks_10ms(50, 48000), scripted([](std::size_t) { return 0.9f; }), false);
  EXPECT_TRUE(w.frames.empty());
  EXPECT_FALSE(cap.contains("the audio goes at"));
}

TEST(AudioSender, SamplesShortOfAFrameAtTheEndAreNotSent) {
  std::vector<MicChunk> chunks{MicChunk{std::vector<std::int16_t>(512 * 3 + 300, 1), {}, 16000}};
  auto w = send_all(std::move(chunks), scripted([](std::size_t) { return 0.9f; }));
  EXPECT_EQ(w.script(), std::vector<std::string>{"A1536"});
}

TEST(AudioSender, SendsOntoALinkHandleInOrder) {
  auto [handle, out] = link::new_link_queue();
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  for (auto& c : chunks_10ms(300, 48000)) (void)tx.try_send(std::move(c));
  tx.reset();
  std::optional<FrameSink> sink = [h = handle](LinkFrame f) { h.send(std::move(f)); };
  run_audio_sender(std::move(rx), sink, scripted(frames(std::string(20, 'S'))));
  handle = {};
  std::vector<std::string> texts;
  std::size_t audio = 0;
  while (auto f = out.try_recv()) {
    if (auto* t = f->text_ptr()) texts.push_back(*t);
    else audio += std::get<LinkFrame::Audio>(f->value).samples.size();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"type":"audio","rate":48000})", kPause, kPause, kOver}));
  EXPECT_EQ(audio, (20 + 13) * 1536u);
}

TEST(MicChunkConsumer, EmitsTheChosenCopyRaisesThePeakAndPassesItOn) {
  auto app = std::make_shared<ulo_test::FakeApp>();
  auto peak = std::make_shared<PeakLevel>();
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  auto consumer = make_mic_consumer(app, tx, peak);
  tx.reset();

  consumer(MicChunk{{100, 200}, {1, -2}, 48000});
  consumer(MicChunk{{32767, -32767}, {}, 16000});
  consumer(MicChunk{{10, 10}, {}, 16000});
  auto ev = app->events_named("ulo:mic");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload, R"({"data":"AQD+/w==","rate":48000})");  // 01 00 FE FF
  EXPECT_EQ(ev[1].payload, R"({"data":"/38BgA==","rate":16000})");
  EXPECT_FLOAT_EQ(peak->get(), 1.0f);  // the loudest chunk stays

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->native, (std::vector<std::int16_t>{1, -2}));
  EXPECT_EQ(rx.size(), 2u);

  // The sender thread gone: the chunk is dropped, the page still gets its level.
  rx.close();
  consumer(MicChunk{{}, {}, 16000});
  EXPECT_EQ(app->events_named("ulo:mic").size(), 4u);
  EXPECT_EQ(app->events_named("ulo:mic")[3].payload, R"({"data":"","rate":16000})");
}

TEST(MicChunkConsumer, LevelIsTheRootMeanSquare) {
  EXPECT_FLOAT_EQ(chunk_level({}), 0.0f);
  EXPECT_FLOAT_EQ(chunk_level({32767, -32767}), 1.0f);
  EXPECT_NEAR(chunk_level({16384, 0}), std::sqrt(0.5 * (16384.0 / 32767) * (16384.0 / 32767)), 1e-6);
  PeakLevel p;
  p.raise(0.5f);
  p.raise(0.2f);
  EXPECT_FLOAT_EQ(p.get(), 0.5f);
  p.reset();
  EXPECT_FLOAT_EQ(p.get(), 0.0f);
}
