// The audio layer and the capture against a real PulseAudio daemon with virtual microphones fed
// with espeak-ng speech.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/capture.hpp"
#include "lib/voice/mic_watch.hpp"
#include "audio/pulse_daemon.hpp"
#include "lib/voice/voice_capture.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"
#include "support/eventually.hpp"

using namespace ulo_lib::audio;
using ulo_test::PipeSource;
using ulo_test::PulseDaemon;
using ulo_test::eventually;
using namespace std::chrono_literals;
namespace pa = ulo::platform::audio;

namespace {

const PipeSource kMic{"virtual_mic", "Virtual Mic"};

// What a capture delivered. The consumer belongs to the stream's data callback, which can still
// run on the audio thread after the capture's stop and the test's end: it shares the chunks with
// the test rather than pointing into the test's stack.
struct Collected {
  struct Shared {
    std::mutex m;
    std::vector<MicChunk> chunks;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex& m = shared->m;
  std::vector<MicChunk>& chunks = shared->chunks;
  ChunkConsumer consumer() {
    return [s = shared](MicChunk c) {
      std::lock_guard l(s->m);
      s->chunks.push_back(std::move(c));
    };
  }
  std::size_t samples16k() {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (auto& c : chunks) n += c.pcm16k.size();
    return n;
  }
  // The loudest 100 ms of the 16 kHz stream, as RMS in [0, 1].
  double peak_level() {
    std::lock_guard l(m);
    std::vector<std::int16_t> all;
    for (auto& c : chunks) all.insert(all.end(), c.pcm16k.begin(), c.pcm16k.end());
    double best = 0;
    for (std::size_t off = 0; off + 1600 <= all.size(); off += 1600) {
      double s = 0;
      for (std::size_t i = off; i < off + 1600; ++i) s += double(all[i]) * all[i];
      best = std::max(best, std::sqrt(s / 1600) / 32767.0);
    }
    return best;
  }
};

std::string speech_for(const PipeSource& s) {
  std::string enc = s.format == "s16le" ? "signed-integer" : "floating-point";
  std::string bits = s.format == "s16le" ? "16" : "32";
  return ulo_test::speech_raw(ulo_test::kSentence,
                              {"-r", std::to_string(s.rate), "-c", std::to_string(s.channels), "-b", bits, "-e", enc});
}

}  // namespace

TEST(PulseAudio, DeviceListShowsTheVirtualMicsAndNoMonitors) {
  PulseDaemon d(
      {{kMic, {"second_mic", "Virtual Mic"}, {"desk", "Desk Mic", "float32le", 48000, 2}}, true, "virtual_mic"});
  ASSERT_TRUE(d.ok()) << d.log_text();
  EXPECT_EQ(list_input_devices(),
            (std::vector<MicInput>{
                {"Virtual Mic", "Virtual Mic"}, {"Virtual Mic#2", "Virtual Mic (2)"}, {"Desk Mic", "Desk Mic"}}));
  auto def = pa::default_host().default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->name().value_or(""), "Virtual Mic");
  auto cfg = (*def)->default_input_config();
  ASSERT_TRUE(cfg.ok()) << cfg.error().chain();
  EXPECT_EQ(*cfg, (pa::StreamConfig{16000, 1, pa::SampleFormat::I16}));
  auto desk = find_input_device(pa::default_host(), "Desk Mic", 0);
  ASSERT_TRUE(desk);
  EXPECT_EQ((*desk)->default_input_config().value(), (pa::StreamConfig{48000, 2, pa::SampleFormat::F32}));
  EXPECT_FALSE(find_input_device(pa::default_host(), "Virtual Mic", 2));
}

TEST(PulseAudio, CaptureHearsTheSpeechOnTheChosenMic) {
  const PipeSource second{"second_mic", "Virtual Mic"};
  PulseDaemon d({{kMic, second}, false, "virtual_mic"});
  ASSERT_TRUE(d.ok()) << d.log_text();
  auto speech = speech_for(second);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox is missing";

  Collected got;
  ulo::log::Capture cap;
  auto stop = spawn_capture_thread(std::string("Virtual Mic#2"), got.consumer());
  ASSERT_TRUE(stop.ok()) << stop.error().chain();
  EXPECT_TRUE(cap.contains("capture device Virtual Mic 16000 Hz 1 ch I16"));
  d.feed(second, speech);
  // The whole sentence is about 4 s; wait for 2.5 s of it.
  EXPECT_TRUE(eventually([&] { return got.samples16k() >= 40000; }, 20s)) << got.samples16k();
  EXPECT_GT(got.peak_level(), 0.05);
  {
    std::lock_guard l(got.m);
    for (auto& c : got.chunks) {
      EXPECT_EQ(c.rate, 16000u);
      EXPECT_TRUE(c.native.empty());
    }
  }
  stop->stop();
  // The stream is gone from the server once the capture stops.
  EXPECT_TRUE(eventually([] { return ulo_test::tool_output("pactl list short source-outputs").empty(); }, 5s));
}

TEST(PulseAudio, FloatStereoMicAt48kGivesBothCopies) {
  const PipeSource desk{"desk", "Desk Mic", "float32le", 48000, 2};
  PulseDaemon d({{desk}, false, "desk"});
  ASSERT_TRUE(d.ok()) << d.log_text();
  auto speech = speech_for(desk);
  ASSERT_FALSE(speech.empty());
  Collected got;
  auto stop = spawn_capture_thread(std::nullopt, got.consumer());
  ASSERT_TRUE(stop.ok()) << stop.error().chain();
  d.feed(desk, speech);
  EXPECT_TRUE(eventually([&] { return got.samples16k() >= 40000; }, 20s));
  EXPECT_GT(got.peak_level(), 0.05);
  std::lock_guard l(got.m);
  std::size_t native = 0, low = 0;
  for (auto& c : got.chunks) {
    EXPECT_EQ(c.rate, 48000u);
    native += c.native.size();
    low += c.pcm16k.size();
  }
  EXPECT_NEAR(double(native) / double(low), 3.0, 0.01);
}

TEST(PulseAudio, UnsupportedFormatAndMissingInputFailTheStart) {
  {
    PulseDaemon d({{{"wide", "Wide Mic", "s32le", 16000, 1}}, false, "wide"});
    ASSERT_TRUE(d.ok()) << d.log_text();
    auto r = spawn_capture_thread(std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "unsupported input sample format I32");
    EXPECT_EQ(audio_error_kind(r.error()), "unsupported");
  }
  {
    // Only an output: the server's default source is its monitor, which is no microphone.
    PulseDaemon d({{}, true, ""});
    ASSERT_TRUE(d.ok()) << d.log_text();
    EXPECT_TRUE(list_input_devices().empty());
    auto r = spawn_capture_thread(std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "no input device");
    EXPECT_EQ(audio_error_kind(r.error()), "no_device");
  }
}

TEST(PulseAudio, NoServerMeansNoDevicesAndNoStart) {
  ulo_test::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  EXPECT_TRUE(list_input_devices().empty());
  auto r = spawn_capture_thread(std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(audio_error_kind(r.error()), "no_device");
}

TEST(PulseAudio, WatcherSeesAMicPluggedInAndAStreamSeesItGo) {
  PulseDaemon d({{kMic}, false, "virtual_mic"});
  ASSERT_TRUE(d.ok()) << d.log_text();
  auto app = std::make_shared<ulo_test::FakeApp>();
  ulo::log::Capture cap;
  std::stop_source watch_stop;
  std::thread watcher([&] {
    watch_microphones_on(pa::default_host(), std::chrono::milliseconds(100), watch_stop.get_token(),
                         mics_changed_to(app));
  });

  const PipeSource plugged{"plugged", "USB Mic"};
  ASSERT_EQ(d.pactl({"load-module", "module-pipe-source", "source_name=plugged", "file=" + d.fifo("plugged").string(),
                     "format=s16le", "rate=16000", "channels=1", "source_properties=device.description=USB"}),
            0);
  EXPECT_TRUE(app->wait_event("ulo:mics", std::string("null"), 10000));
  EXPECT_TRUE(cap.wait_for("microphones changed: Virtual Mic, USB", 10000));

  // A capture on the plugged mic; unplugging it reports a stream error and capture goes on
  // (nothing is moved to another device).
  Collected got;
  auto stop = spawn_capture_thread(std::string("USB"), got.consumer());
  ASSERT_TRUE(stop.ok()) << stop.error().chain();
  ASSERT_EQ(d.pactl({"unload-module", "module-pipe-source"}), 0);
  EXPECT_TRUE(cap.wait_for("input stream error: ", 10000));
  EXPECT_TRUE(eventually([&] { return app->events_named("ulo:mics").size() >= 2; }, 10s));
  stop->stop();
  watch_stop.request_stop();
  watcher.join();
}

// The server reads a pipe source only while something records from it. A feed that outlasts the
// capture (a test that stops listening before the speech is over) then finds the FIFO full: the
// daemon's end must still stop the feed rather than wait for room that never comes.
TEST(PulseAudio, TheDaemonEndsWhileAFeedWaitsOnAFullFifoNobodyReads) {
  const PipeSource desk{"desk", "Desk Mic", "float32le", 48000, 2};
  auto d = std::make_unique<PulseDaemon>(PulseDaemon::Options{{desk}, false, "desk"});
  ASSERT_TRUE(d->ok()) << d->log_text();
  // The FIFO made as small as it goes (one page), so that the first 20 ms piece fills it.
  int probe = ::open(d->fifo("desk").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const int room = ::fcntl(probe, F_SETPIPE_SZ, 1);
  ASSERT_GT(room, 0);
  ASSERT_LT(static_cast<unsigned>(room), desk.bytes_per_second() / 50);
  d->feed(desk, std::string(desk.bytes_per_second() * 10, '\0'));
  // Full (nobody records, so the server reads none of it): the feed waits for room.
  EXPECT_TRUE(eventually(
      [&] {
        int held = 0;
        return ::ioctl(probe, FIONREAD, &held) == 0 && held >= room;
      },
      10s));
  ::close(probe);
  // The end runs on a thread of its own, so that a feed that never stops fails the test instead
  // of hanging it.
  auto ended = std::make_shared<std::promise<void>>();
  auto end = ended->get_future();
  std::thread([d = std::move(d), ended]() mutable {
    d.reset();
    ended->set_value();
  }).detach();
  EXPECT_EQ(end.wait_for(20s), std::future_status::ready) << "the daemon's end waits on its feed";
}

TEST(PulseAudio, SpeechFromTheMicReachesTheLinkThroughTheGate) {
  const PipeSource desk{"desk", "Desk Mic", "float32le", 48000, 2};
  PulseDaemon d({{desk}, false, "desk"});
  ASSERT_TRUE(d.ok()) << d.log_text();
  auto speech = ulo_test::speech_raw("Please write down a short note about the weather tomorrow morning",
                                     {"-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point"});
  ASSERT_FALSE(speech.empty());

  // Through the main loop's capture port, as StartCapture calls it.
  auto app = std::make_shared<ulo_test::FakeApp>();
  ulo_lib::VoiceCapture voice;
  voice.reset_peak();
  auto [handle, out] = ulo_lib::link::new_link_queue();
  auto stop = voice.start_capture(ulo_lib::CaptureStart{app, handle, std::nullopt});
  ASSERT_TRUE(stop.ok()) << stop.error().chain();
  handle = {};
  d.feed(desk, speech, 2.5);

  // Frames as they arrive, until the speaker's finish.
  std::vector<std::string> wire;
  std::size_t audio = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && (wire.empty() || wire.back() != R"({"type":"over"})")) {
    auto f = out.recv_blocking_for(std::chrono::milliseconds(100));
    if (!f) continue;
    if (auto* t = f->text_ptr()) {
      wire.push_back(*t);
    } else {
      audio += std::get<ulo_lib::link::LinkFrame::Audio>(f->value).samples.size();
      if (wire.empty() || wire.back() != "A") wire.push_back("A");
    }
  }
  stop->stop();
  // The capture's end closes the chunk channel; the sender thread ends and drops its link copy.
  EXPECT_TRUE(eventually(
      [&] {
        while (out.try_recv()) {}
        return out.is_ended();
      },
      10s));
  EXPECT_EQ(wire, (std::vector<std::string>{R"({"type":"audio","rate":48000})", "A", R"({"type":"pause"})",
                                            R"({"type":"pause"})", R"({"type":"over"})"}));
  EXPECT_GT(audio, 48000u);  // more than a second of speech at the microphone's rate
  EXPECT_GT(voice.peak_level(), 0.05f);
  auto mic = app->events_named("ulo:mic");
  ASSERT_FALSE(mic.empty());
  EXPECT_NE(mic.back().payload.find(R"("rate":48000})"), std::string::npos);
}

// Opening ahead: the capture takes the paused stream and starts it, hears what is said after its
// start and writes its device line at its turn; the next one is opened ahead after it. A new
// default input, or another saved choice, makes the capture open what it would open anyway.
TEST(PulseAudio, OpenedAheadTheCaptureHearsTheSpeechAndStillFollowsTheChoice) {
  const PipeSource second{"second_mic", "Second Mic"};
  PulseDaemon d({{kMic, second}, false, "virtual_mic"});
  ASSERT_TRUE(d.ok()) << d.log_text();
  auto speech = speech_for(kMic);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox is missing";
  Collected got, after_default, chosen;
  struct Off {
    ~Off() { drop_opened_ahead(); }
  } off;
  auto& host = pa::default_host();
  ulo::rt::ThreadSet owner;  // the opening ahead's thread
  open_ahead(owner, host, std::nullopt);
  ASSERT_TRUE(eventually([] { return opened_ahead_waiting(); }, 10s));
  EXPECT_FALSE(ulo_test::tool_output("pactl list short source-outputs").empty()) << "paused on the server";
  {
    ulo::log::Capture cap;
    auto stop = spawn_capture_thread(host, std::nullopt, got.consumer());
    ASSERT_TRUE(stop.ok()) << stop.error().chain();
    EXPECT_TRUE(cap.contains("capture device Virtual Mic 16000 Hz 1 ch I16")) << "written at the turn";
    EXPECT_FALSE(opened_ahead_waiting()) << "the capture took it";
    d.feed(kMic, speech);
    EXPECT_TRUE(eventually([&] { return got.samples16k() >= 40000; }, 20s)) << got.samples16k();
    EXPECT_GT(got.peak_level(), 0.05);
    stop->stop();
  }
  d.stop_feeds();
  ASSERT_TRUE(eventually([] { return opened_ahead_waiting(); }, 10s)) << "the next one opened after the capture";

  // The default input changes while the stream waits.
  ASSERT_EQ(d.pactl({"set-default-source", "second_mic"}), 0);
  {
    ulo::log::Capture cap;
    auto stop = spawn_capture_thread(host, std::nullopt, after_default.consumer());
    ASSERT_TRUE(stop.ok()) << stop.error().chain();
    EXPECT_TRUE(cap.contains("capture device Second Mic 16000 Hz 1 ch I16"));
    stop->stop();
  }
  ASSERT_TRUE(eventually([] { return opened_ahead_waiting(); }, 10s));
  // Another saved choice than the one opened ahead.
  {
    ulo::log::Capture cap;
    auto stop = spawn_capture_thread(host, std::string("Virtual Mic"), chosen.consumer());
    ASSERT_TRUE(stop.ok()) << stop.error().chain();
    EXPECT_TRUE(cap.contains("capture device Virtual Mic 16000 Hz 1 ch I16"));
    EXPECT_FALSE(cap.contains("Second Mic"));
    stop->stop();
  }
  ASSERT_TRUE(eventually([] { return opened_ahead_waiting(); }, 10s));
  drop_opened_ahead();
  EXPECT_FALSE(opened_ahead_waiting());
  EXPECT_TRUE(eventually([] { return ulo_test::tool_output("pactl list short source-outputs").empty(); }, 5s))
      << "turned off: nothing left open";
}
