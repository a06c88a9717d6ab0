// The microphone rules over a scripted audio layer: naming, choosing, opening, failures and their
// kinds, the capture thread's start and stop, and the watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "audio/capture.hpp"
#include "lib/voice/mic_watch.hpp"
#include "audio/fake_host.hpp"
#include "runtime/log.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

using namespace ulo_lib::audio;
using ulo_test::FakeDevice;
using ulo_test::FakeHost;
using ulo_test::eventually;
namespace pa = ulo::platform::audio;

namespace {

// Gathers what a capture hands to its consumer. The closure from consumer() keeps a pointer to
// this object, so a Chunks must outlive the capture it is given to. The mutex lets delivery and
// take() run on different threads.
struct Chunks {
  std::mutex m;
  std::vector<MicChunk> got;
  ChunkConsumer consumer() {
    return [this](MicChunk c) {
      std::lock_guard l(m);
      got.push_back(std::move(c));
    };
  }
  std::vector<MicChunk> take() {
    // Swapping in an empty vector under the lock means no chunk is returned twice: a second take()
    // holds only what came since the first.
    std::lock_guard l(m);
    return std::exchange(got, {});
  }
};

}  // namespace

// The first device of a name keeps it bare as both id and label; the n-th gets the id "name#n" and
// the label "name (n)".
TEST(Microphones, RepeatedNamesAreNumbered) {
  EXPECT_EQ(name_inputs({"Mic", "Mic", "Desk"}),
            (std::vector<MicInput>{{"Mic", "Mic"}, {"Mic#2", "Mic (2)"}, {"Desk", "Desk"}}));
  // The count runs per name, not per position: "B" in between does not use up a number, so the
  // devices at indexes 2 and 3 become "A#2" and "A#3".
  EXPECT_EQ(name_inputs({"A", "B", "A", "A"}),
            (std::vector<MicInput>{{"A", "A"}, {"B", "B"}, {"A#2", "A (2)"}, {"A#3", "A (3)"}}));
  EXPECT_TRUE(name_inputs({}).empty());
}

TEST(Microphones, ListSkipsUnreadableNamesAndNeverFails) {
  FakeHost host;
  host.add("Mic");
  // A device whose name cannot be read takes no number either: the "Mic" after it is the third
  // device but still "Mic#2".
  host.add(std::nullopt);
  host.add("Mic");
  EXPECT_EQ(list_input_devices(host), (std::vector<MicInput>{{"Mic", "Mic"}, {"Mic#2", "Mic (2)"}}));
  // A failed listing shows up as an empty list, so a caller cannot tell it from a machine without
  // microphones.
  host.fail_listing(true);
  EXPECT_TRUE(list_input_devices(host).empty());
}

// Reading an id is the reverse of name_inputs. The text is split at its last '#', and a number n
// of 2 or more becomes the zero-based index n-1 among devices of that name: "A#B#3" gives {"A#B",
// 2}. With any other ending the whole text is the name and the index is 0, so "Mic#1" stays a
// plain name.
TEST(Microphones, SavedChoiceReading) {
  struct Row {
    std::string saved;
    WantedDevice want;
  };
  for (const auto& r :
       std::vector<Row>{{"Mic", {"Mic", 0}},
                        {"Mic#2", {"Mic", 1}},
                        {"Mic#+2", {"Mic", 1}},
                        {"Mic#02", {"Mic", 1}},
                        {"Mic#10", {"Mic", 9}},
                        {"Mic#1", {"Mic#1", 0}},
                        {"Mic#0", {"Mic#0", 0}},
                        {"Mic#x", {"Mic#x", 0}},
                        {"Mic#-2", {"Mic#-2", 0}},
                        {"Mic#", {"Mic#", 0}},
                        {"Mic#+", {"Mic#+", 0}},
                        {"Mic#2 ", {"Mic#2 ", 0}},
                        {"Mic#99999999999999999999", {"Mic#99999999999999999999", 0}},  // overflows 64 bits
                        {"A#B#3", {"A#B", 2}},
                        {"#2", {"", 1}}}) {
    SCOPED_TRACE(r.saved);
    EXPECT_EQ(parse_choice(r.saved), r.want);
  }
}

// The saved id is parsed first and then matched by name and index. "Mic#2" asks for the second
// "Mic"; with just one present nothing matches, so the default is opened and a warning logged.
// With no saved choice the default is the normal case and is not warned about.
TEST(Microphones, ChoosingTheDevice) {
  struct Row {
    std::vector<std::string> devices;  // names in order; "default" is the system default
    std::optional<std::string> saved;
    int opened;  // index into devices, -1 = the default device
    bool warns;
  };
  const std::vector<Row>
      rows{
          {{"Mic", "Mic"}, "Mic#2", 1, false},
          {{"Mic", "Mic"}, "Mic", 0, false},
          {{"Mic"}, "Mic#2", -1, true},
          {{"Mic", "Mic"}, "Mic#+2", 1, false},
          {{"Mic", "Mic"}, "Mic#02", 1, false},
          {{"Mic#1"}, "Mic#1", 0, false},
          {{"Mic#x"}, "Mic#x", 0, false},
          {{"Tape#2"}, "Tape#2", -1, true},  // read as the second "Tape": unreachable by its id
          {{"Desk"}, "Gone", -1, true},
          {{"Mic", "Desk"}, std::nullopt, -1, false},
      };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.saved.value_or("(none)"));
    FakeHost host;
    std::vector<std::shared_ptr<FakeDevice>> devs;
    for (auto& n : r.devices) devs.push_back(host.add(n));
    // The default is a separate device outside the list, so a fallback cannot be mistaken for
    // opening a listed device.
    auto def = std::make_shared<FakeDevice>("System");
    host.set_default(def);
    ulo::log::Capture cap;
    auto s = open_capture(host, r.saved, {});
    ASSERT_TRUE(s.ok()) << s.error().chain();
    auto& opened = r.opened < 0 ? def : devs[r.opened];
    EXPECT_EQ(opened->built(), 1u);
    // The sum over the default and all listed devices must be one, which shows that no second
    // stream was built on the way to the chosen device.
    std::size_t total = def->built();
    for (auto& d : devs) total += d->built();
    EXPECT_EQ(total, 1u);
    // Compared with r.warns in both directions, so rows that find their device also check that the
    // warning is absent.
    EXPECT_EQ(cap.contains("microphone " + r.saved.value_or("") + " is gone; using the system default"), r.warns);
  }
}

// The stream is built with exactly the config the device reports, here 44100 Hz stereo; conversion
// to 16 kHz mono is not asked of the device.
TEST(Microphones, OpenLogsTheDeviceAndBuildsItsOwnConfig) {
  FakeHost host;
  auto d = host.add("Mic");
  d->config_ = pa::StreamConfig{44100, 2, pa::SampleFormat::F32};
  ulo::log::Capture cap;
  auto s = open_capture(host, std::string("Mic"), {});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(cap.contains("capture device Mic 44100 Hz 2 ch F32"));
  EXPECT_EQ(d->last_stream()->config, (pa::StreamConfig{44100, 2, pa::SampleFormat::F32}));
}

TEST(Microphones, StartFailuresAndTheirKinds) {
  using C = pa::AudioCategory;
  using S = pa::AudioStep;
  struct Row {
    std::string what;
    std::function<void(FakeHost&, FakeDevice&)> setup;
    // The full chain is compared, so context added or lost at any step fails the row. Config and
    // play errors gain a prefix naming the step, while build errors keep the layer's text alone.
    std::string chain;  // the error's chain, outermost first
    std::string kind;
  };
  // The layer's text is the same in each row, so the differing kinds can come only from the step
  // and category, never from the wording.
  auto layer = [](S s, C c) { return pa::audio_error(s, c, "layer says no"); };
  const std::vector<Row> rows{
      {"no default", [](FakeHost& h, FakeDevice&) { h.set_default(nullptr); }, "no input device", "no_device"},
      {"I32",
       [](FakeHost&, FakeDevice& d) {
         d.config_ = pa::StreamConfig{48000, 2, pa::SampleFormat::I32};
       },
       "unsupported input sample format I32", "unsupported"},
      {"F64",
       [](FakeHost&, FakeDevice& d) {
         d.config_ = pa::StreamConfig{48000, 2, pa::SampleFormat::F64};
       },
       "unsupported input sample format F64", "unsupported"},
      {"config gone", [&](FakeHost&, FakeDevice& d) { d.config_ = layer(S::DefaultConfig, C::DeviceNotAvailable); },
       "querying input config: layer says no", "unavailable"},
      {"config type", [&](FakeHost&, FakeDevice& d) { d.config_ = layer(S::DefaultConfig, C::StreamTypeNotSupported); },
       "querying input config: layer says no", "unsupported"},
      {"config backend", [&](FakeHost&, FakeDevice& d) { d.config_ = layer(S::DefaultConfig, C::BackendSpecific); },
       "querying input config: layer says no", "backend"},
      {"build gone", [&](FakeHost&, FakeDevice& d) { d.build_error_ = layer(S::BuildStream, C::DeviceNotAvailable); },
       "layer says no", "unavailable"},
      {"build config", [&](FakeHost&, FakeDevice& d) { d.build_error_ = layer(S::BuildStream, C::ConfigNotSupported); },
       "layer says no", "unsupported"},
      {"build arg", [&](FakeHost&, FakeDevice& d) { d.build_error_ = layer(S::BuildStream, C::InvalidArgument); },
       "layer says no", "unsupported"},
      {"build ids", [&](FakeHost&, FakeDevice& d) { d.build_error_ = layer(S::BuildStream, C::StreamIdOverflow); },
       "layer says no", "backend"},
      {"build backend", [&](FakeHost&, FakeDevice& d) { d.build_error_ = layer(S::BuildStream, C::BackendSpecific); },
       "layer says no", "backend"},
      {"play gone", [&](FakeHost&, FakeDevice& d) { d.play_error_ = layer(S::PlayStream, C::DeviceNotAvailable); },
       "starting input stream: layer says no", "unavailable"},
      {"play backend", [&](FakeHost&, FakeDevice& d) { d.play_error_ = layer(S::PlayStream, C::BackendSpecific); },
       "starting input stream: layer says no", "backend"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FakeHost host;
    auto d = host.add("Mic");
    // Set before r.setup runs, because the "no default" row has to be able to take the default
    // away again.
    host.set_default(d);
    r.setup(host, *d);
    // Opening happens on the capture thread, yet its failure must come back here as the result of
    // the spawn call, with chain and kind intact.
    auto stop = spawn_capture_thread(host, std::nullopt, {});
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().chain(), r.chain);
    EXPECT_EQ(audio_error_kind(stop.error()), r.kind);
    // The capture's own failures carry their kind as a payload, not only as a text.
    if (r.chain == "no input device" || r.chain.starts_with("unsupported input sample format")) {
      EXPECT_TRUE(stop.error().payload<CaptureFailure>()) << r.what;
    }
    // A failed start leaves no stream running behind.
    if (auto s = d->last_stream()) {
      EXPECT_TRUE(eventually([&] { return s->dropped.load(); }, std::chrono::seconds(5)));
    }
  }
  EXPECT_EQ(audio_error_kind(ulo::Error("capture thread died")), "other");
  // Only the outermost message is matched as text: "no input device" counts when it is the added
  // context, but not when it lies under "outer" as in the next check.
  EXPECT_EQ(audio_error_kind(ulo::Error("something").context("no input device")), "no_device");
  EXPECT_EQ(audio_error_kind(ulo::Error("no input device").context("outer")), "other");
  // The capture's own failures carry their kind, which decides over the text.
  EXPECT_EQ(audio_error_kind(ulo::Error("x", CaptureFailure{CaptureFailure::NoDevice})), "no_device");
  EXPECT_EQ(audio_error_kind(ulo::Error("no input device", CaptureFailure{CaptureFailure::UnsupportedFormat})),
            "unsupported");
  // The payload too counts only on the outermost error. Once context is wrapped around it, the
  // kind falls back to "other".
  EXPECT_EQ(audio_error_kind(ulo::Error("x", CaptureFailure{CaptureFailure::NoDevice}).context("outer")), "other");
}

TEST(Microphones, SampleConversionsAtTheirEdges) {
  EXPECT_FLOAT_EQ(sample_to_f32(std::uint16_t{0}), -1.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(std::uint16_t{32768}), 0.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(std::uint16_t{65535}), 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(std::int16_t{32767}), 1.0f);
  EXPECT_LT(sample_to_f32(std::int16_t{-32768}), -1.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(0.25f), 0.25f);

  // Through the data callbacks of a 16 kHz mono device: one output sample per input sample.
  struct Row {
    pa::SampleFormat format;
    std::function<void(ulo_test::FakeStreamState&)> deliver;
    std::vector<std::int16_t> want;
  };
  const std::vector<Row> rows{
      {pa::SampleFormat::I16,
       [](auto& s) {
         s.deliver(pa::SampleFormat::I16, std::vector<std::int16_t>{-32768, 32767, 0, 16384});
       },
       {-32767, 32767, 0, 16384}},  // below -1.0 is clamped to -1.0 before scaling
      {pa::SampleFormat::U16,
       [](auto& s) {
         // 65535 becomes 32767/32768; times 32767 that is about 32766.00003, which gives 32766, so
         // full-scale unsigned input never reaches 32767.
         s.deliver(pa::SampleFormat::U16, std::vector<std::uint16_t>{0, 32768, 65535});
       },
       {-32767, 0, 32766}},
      {pa::SampleFormat::F32,
       [](auto& s) {
         // 1.5 is clamped to 1.0. The others show that scaling cuts the fraction off instead of
         // rounding: -0.5 * 32767 = -16383.5 gives -16383, and 0.99999 * 32767 = 32766.67 gives
         // 32766.
         s.deliver(pa::SampleFormat::F32, std::vector<float>{1.5f, -0.5f, 0.99999f});
       },
       {32767, -16383, 32766}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(pa::format_name(r.format));
    FakeHost host;
    auto d = host.add("Mic");
    host.set_default(d);
    d->config_ = pa::StreamConfig{16000, 1, r.format};
    // Declared before stop, so it is destroyed after it; the consumer still points into this
    // object while the capture is being ended.
    Chunks chunks;
    auto stop = spawn_capture_thread(host, std::nullopt, chunks.consumer());
    ASSERT_TRUE(stop.ok());
    r.deliver(*d->last_stream());
    // Taken without waiting: the chunk must have reached the consumer by the time deliver()
    // returns.
    auto got = chunks.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pcm16k, r.want);
    // At 16 kHz mono the native samples would equal pcm16k, so native is left empty; at other
    // rates it is filled, as the 48 kHz capture test shows.
    EXPECT_TRUE(got[0].native.empty());
    EXPECT_EQ(got[0].rate, 16000u);
  }
}

TEST(Microphones, CaptureThreadRunsUntilStoppedOrDropped) {
  for (bool by_message : {true, false}) {
    SCOPED_TRACE(by_message ? "stop message" : "dropped");
    FakeHost host;
    auto d = host.add("Mic");
    host.set_default(d);
    d->config_ = pa::StreamConfig{48000, 2, pa::SampleFormat::F32};
    Chunks chunks;
    // An optional, so that the test decides when the handle is destroyed, since destroying it is
    // one of the two ways to end the capture.
    std::optional<CaptureStop> stop;
    {
      auto r = spawn_capture_thread(host, std::nullopt, chunks.consumer());
      ASSERT_TRUE(r.ok());
      stop.emplace(std::move(*r));
    }
    auto s = d->last_stream();
    EXPECT_TRUE(s->playing);  // the start returns only once the stream plays
    // 960 interleaved stereo samples are 480 frames, or 10 ms at 48 kHz. That gives 480 mono
    // samples in native and, at a third of the rate, 160 in pcm16k.
    s->deliver(pa::SampleFormat::F32, std::vector<float>(960, 0.25f));
    auto got = chunks.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rate, 48000u);
    EXPECT_EQ(got[0].pcm16k.size(), 160u);
    EXPECT_EQ(got[0].native.size(), 480u);

    // In the first round the handle is stopped and then destroyed as well, so destroying an
    // already stopped handle must do no harm.
    if (by_message) stop->stop();
    stop.reset();
    EXPECT_TRUE(eventually([&] { return s->dropped.load(); }, std::chrono::seconds(5)));
  }
}

TEST(Microphones, StreamErrorsAreLoggedAndCaptureGoesOn) {
  FakeHost host;
  auto d = host.add("Mic");
  host.set_default(d);
  Chunks chunks;
  auto stop = spawn_capture_thread(host, std::nullopt, chunks.consumer());
  ASSERT_TRUE(stop.ok());
  ulo::log::Capture cap;
  auto s = d->last_stream();
  // An error reported by a running stream is only logged. The delivery after it must still produce
  // a chunk, and the stream must not be released.
  s->fail("the device hiccuped");
  EXPECT_TRUE(cap.contains("input stream error: the device hiccuped"));
  s->deliver(pa::SampleFormat::I16, std::vector<std::int16_t>(160, 100));
  EXPECT_EQ(chunks.take().size(), 1u);
  EXPECT_FALSE(s->dropped);
}

namespace {
// A host whose default lookup throws: the capture thread ends without a report.
class ThrowingHost : public FakeHost {
public:
  std::optional<pa::DevicePtr> default_input_device() const override { throw std::runtime_error("boom"); }
};
}  // namespace

TEST(Microphones, ThreadThatEndsWithoutReportIsACaptureThreadDied) {
  ThrowingHost host;
  // Without a saved choice the default is looked up, which throws on the capture thread. The
  // caller must get an error instead of waiting forever for a report, and the exception must not
  // leave the thread, as that would end the process.
  auto r = spawn_capture_thread(host, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "capture thread died");
  EXPECT_EQ(audio_error_kind(r.error()), "other");
}

TEST(Microphones, WatcherReportsEveryChangeOnce) {
  FakeHost host;
  auto a = host.add("Mic");
  auto b = host.add("Desk");
  auto app = std::make_shared<ulo_test::FakeApp>();
  ulo::log::Capture cap;
  std::stop_source stop;
  std::thread t(
      [&] { watch_microphones_on(host, std::chrono::milliseconds(10), stop.get_token(), mics_changed_to(app)); });

  // Several 10 ms periods pass with an unchanged list. The first list refreshes the tray but sends
  // no event.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(app->events_named("ulo:mics").empty());  // no change, nothing

  // add() already puts the new device last, the same order as the list set here, so a listing
  // between the two calls sees no extra change.
  host.set_devices({a, b, host.add("Mic")});
  EXPECT_TRUE(app->wait_event("ulo:mics", std::string("null")));
  EXPECT_TRUE(cap.wait_for("microphones changed: Mic, Desk, Mic (2)"));

  // The same devices in another order are a change too.
  host.set_devices({b, a});
  // Waiting for the log line before the next change matters: the watcher compares successive
  // lists, and a list replaced within one period would never be seen, leaving fewer than three
  // events.
  EXPECT_TRUE(cap.wait_for("microphones changed: Desk, Mic"));
  host.set_devices({a, b});
  EXPECT_TRUE(cap.wait_for("microphones changed: Mic, Desk"));
  // Time for a few more periods, so that a change reported twice would show up in the exact counts
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  stop.request_stop();
  t.join();
  EXPECT_EQ(app->events_named("ulo:mics").size(), 3u);
  EXPECT_EQ(app->tray_refreshes(), 4);  // once for the first list, then once per change
  // The last list seen stays readable after the watcher has ended.
  EXPECT_EQ(watched_input_devices(), name_inputs({"Mic", "Desk"}));
}

TEST(Microphones, WatcherGivesTheNewListAndEndsAtTheStopWithoutWaitingOutItsPeriod) {
  FakeHost host;
  auto a = host.add("Mic");
  auto desk = host.add("Desk");
  // Desk has its handle by now but is taken off the list, so that plugging it in can be the change
  // further down.
  host.set_devices({a});
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  std::vector<MicInput> seen;
  std::thread t([&] {
    // An hour between two lists: only the stop can end the wait.
    watch_microphones_on(host, std::chrono::hours(1), stop.get_token(),
                         [&](const std::vector<MicInput>& now, bool first) {
                           if (first) return;
                           std::lock_guard l(m);
                           seen = now;
                           cv.notify_all();
                         });
  });
  // The stop may come before the watcher has begun to wait or while it is waiting; join() has to
  // return promptly in both cases.
  stop.request_stop();
  t.join();
  EXPECT_TRUE(seen.empty());  // no change came

  // A change reaches the callback with the whole new list. The host says when the watcher has
  // listed, so the change comes after the list it started from.
  struct ListingHost : pa::AudioHost {
    FakeHost& inner;
    mutable std::mutex lm;
    mutable std::condition_variable listed;
    mutable int lists = 0;
    explicit ListingHost(FakeHost& h) : inner(h) {}
    ulo::Result<std::vector<pa::DevicePtr>> input_devices() const override {
      // The list is fetched before the counter goes up, so a count of 1 means the starting list
      // has really been taken.
      auto r = inner.input_devices();
      std::lock_guard l(lm);
      ++lists;
      listed.notify_all();
      return r;
    }
    std::optional<pa::DevicePtr> default_input_device() const override { return inner.default_input_device(); }
  } listing(host);
  // A stop_source cannot be reset once stop was requested, so the second watcher needs its own.
  std::stop_source stop2;
  std::thread t2([&] {
    watch_microphones_on(listing, std::chrono::milliseconds(1), stop2.get_token(),
                         [&](const std::vector<MicInput>& now, bool first) {
                           if (first) return;
                           std::lock_guard l(m);
                           seen = now;
                           cv.notify_all();
                         });
  });
  {
    std::unique_lock l(listing.lm);
    // The predicate covers a listing that finished before this wait began. EXPECT lets the test go
    // on to the join on failure; returning early with t2 still joinable would call std::terminate.
    EXPECT_TRUE(listing.listed.wait_for(l, std::chrono::seconds(30), [&] { return listing.lists >= 1; }));
  }
  // Changed any earlier, {Mic, Desk} could itself be the starting list, and the watcher would have
  // no change to report.
  host.set_devices({a, desk});  // the list the watcher started from was {a}
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<MicInput>{{"Mic", "Mic"}, {"Desk", "Desk"}}));
  }
  // The watcher's callback refers to locals of this test, so it must be stopped and joined before
  // they go out of scope.
  stop2.request_stop();
  t2.join();
}
