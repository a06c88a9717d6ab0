#include "audio/capture.hpp"

#include <charconv>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/downsampler.hpp"
#include "platform/raw/threads.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib::audio {

namespace log = ulo::log;
using pa::AudioCategory;
using pa::AudioStep;
using pa::SampleFormat;

namespace {

// The names of the devices that have a readable one, in the layer's order, with the devices.
std::vector<std::pair<std::string, pa::DevicePtr>> named_devices(const pa::AudioHost& host) {
  std::vector<std::pair<std::string, pa::DevicePtr>> out;
  auto devices = host.input_devices();
  if (!devices) return out;
  for (auto& d : *devices) {
    if (!d) continue;
    auto name = d->name();
    if (name) out.emplace_back(std::move(*name), d);
  }
  return out;
}

// Digits only, an optional leading "+", no overflow of 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// What the data callback owns: the Downsampler (with the consumer) and a work buffer.
struct InputCallback {
  Downsampler ds;
  std::vector<float> scratch;

  void on_input_f32(std::span<const float> data) { ds.feed(data); }
  template <class T>
  void convert_and_feed(std::span<const T> data) {
    scratch.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) scratch[i] = sample_to_f32(data[i]);
    ds.feed(scratch);
  }
  void on_input_i16(std::span<const std::int16_t> data) { convert_and_feed(data); }
  void on_input_u16(std::span<const std::uint16_t> data) { convert_and_feed(data); }
};

void on_input_error(const ulo::Error& e) { log::error(log::kAudio, "input stream error: {}", e); }

}  // namespace

std::vector<MicInput> name_inputs(const std::vector<std::string>& names) {
  std::vector<MicInput> out;
  out.reserve(names.size());
  std::map<std::string, std::size_t> seen;
  for (auto& name : names) {
    std::size_t c = seen[name]++;
    if (c == 0) out.push_back({name, name});
    else out.push_back({fmt::format("{}#{}", name, c + 1), fmt::format("{} ({})", name, c + 1)});
  }
  return out;
}

std::vector<MicInput> list_input_devices(const pa::AudioHost& host) {
  std::vector<std::string> names;
  for (auto& [name, _] : named_devices(host)) names.push_back(name);
  return name_inputs(names);
}

std::vector<MicInput> list_input_devices() { return list_input_devices(pa::default_host()); }

std::optional<pa::DevicePtr> find_input_device(const pa::AudioHost& host, const std::string& name, std::size_t index) {
  std::size_t seen = 0;
  for (auto& [n, d] : named_devices(host)) {
    if (n != name) continue;
    if (seen++ == index) return d;
  }
  return std::nullopt;
}

WantedDevice parse_choice(const std::string& saved) {
  auto hash = saved.rfind('#');
  if (hash != std::string::npos) {
    auto n = read_unsigned(std::string_view(saved).substr(hash + 1));
    if (n && *n >= 2) return {saved.substr(0, hash), static_cast<std::size_t>(*n - 1)};
  }
  return {saved, 0};
}

namespace {

// The log lines of an opening, held back when the stream is opened ahead of its turn.
struct OpenLines {
  std::optional<std::string> gone;  // warn
  std::string device;               // info
};

ulo::Result<std::unique_ptr<pa::InputStream>> open_stream(const pa::AudioHost& host,
                                                          const std::optional<std::string>& saved,
                                                          ChunkConsumer consumer, OpenLines* held) {
  std::optional<pa::DevicePtr> device;
  if (!saved) {
    device = host.default_input_device();
  } else {
    auto wanted = parse_choice(*saved);
    std::size_t count = 0;
    for (auto& [n, _] : named_devices(host))
      if (n == wanted.name) ++count;
    if (count > wanted.index) {
      device = find_input_device(host, wanted.name, wanted.index);
      if (!device) device = host.default_input_device();  // gone in the meantime
    } else {
      if (held) held->gone = *saved;
      else log::warn(log::kAudio, "microphone {} is gone; using the system default", *saved);
      device = host.default_input_device();
    }
  }
  if (!device || !*device) return ulo::Error("no input device", CaptureFailure{CaptureFailure::NoDevice});
  const pa::InputDevice& dev = **device;

  auto config = dev.default_input_config();
  if (!config) return config.error().context("querying input config");
  auto line = fmt::format("capture device {} {} Hz {} ch {}", dev.name().value_or(""), config->rate, config->channels,
                          pa::format_name(config->format));
  if (held) held->device = std::move(line);
  else log::info(log::kAudio, "{}", line);

  auto cb = std::make_shared<InputCallback>(
      InputCallback{Downsampler(config->rate, config->channels, std::move(consumer)), {}});
  pa::DataCallback data;
  switch (config->format) {
    case SampleFormat::F32:
      data = [cb](const pa::InputData& d) { cb->on_input_f32(d.as<float>()); };
      break;
    case SampleFormat::I16:
      data = [cb](const pa::InputData& d) { cb->on_input_i16(d.as<std::int16_t>()); };
      break;
    case SampleFormat::U16:
      data = [cb](const pa::InputData& d) { cb->on_input_u16(d.as<std::uint16_t>()); };
      break;
    default:
      return ulo::Error(fmt::format("unsupported input sample format {}", pa::format_name(config->format)),
                        CaptureFailure{CaptureFailure::UnsupportedFormat});
  }
  return dev.build_input_stream(*config, std::move(data), &on_input_error);
}

// The consumer of a stream opened ahead: set when a capture takes the stream, before it starts
// (no buffer comes while it is paused); taken back when that start fails.
struct ConsumerSlot {
  std::mutex m;
  ChunkConsumer consumer;
  void deliver(MicChunk c) {
    std::lock_guard l(m);
    if (consumer) consumer(std::move(c));
  }
};

struct Ahead {
  const pa::AudioHost* host = nullptr;
  std::optional<std::string> saved;
  std::unique_ptr<pa::InputStream> stream;
  std::shared_ptr<ConsumerSlot> slot;
  OpenLines lines;
};

// Whether opening ahead is on (for which host) and the stream parked for the next capture.
// Never destroyed: a paused stream left at the program's end goes with the process, not with a
// destructor racing the sound server's threads after main.
struct AheadState {
  std::mutex m;
  const pa::AudioHost* on = nullptr;
  std::optional<Ahead> parked;
};
AheadState& ahead() {
  static auto* a = new AheadState();
  return *a;
}

bool ahead_on(const pa::AudioHost& host) {
  std::lock_guard l(ahead().m);
  return ahead().on == &host;
}

// Opens a stream for `saved` and parks it (on the calling thread), closing the one parked
// before. Nothing is parked when the opening fails: the next capture opens afresh and reports it.
void open_and_park(const pa::AudioHost& host, const std::optional<std::string>& saved) {
  Ahead a;
  a.host = &host;
  a.saved = saved;
  a.slot = std::make_shared<ConsumerSlot>();
  auto stream = open_stream(host, saved, [slot = a.slot](MicChunk c) { slot->deliver(std::move(c)); }, &a.lines);
  if (!stream) return;
  a.stream = std::move(*stream);
  std::optional<Ahead> old;  // closed after the lock is released
  std::lock_guard l(ahead().m);
  if (ahead().on != &host) return;  // turned off meanwhile: `a` closes on the way out
  old = std::exchange(ahead().parked, std::move(a));
}

// The parked stream when it fits this capture, `consumer` moved into it; else none (a parked
// stream that does not fit is closed and the capture opens afresh).
std::optional<Ahead> take_ahead(const pa::AudioHost& host, const std::optional<std::string>& saved,
                                ChunkConsumer& consumer) {
  std::optional<Ahead> got;
  {
    std::lock_guard l(ahead().m);
    got = std::exchange(ahead().parked, std::nullopt);
  }
  if (!got) return std::nullopt;
  if (got->host != &host || got->saved != saved || !got->stream || got->stream->stale()) return std::nullopt;
  if (got->lines.gone) log::warn(log::kAudio, "microphone {} is gone; using the system default", *got->lines.gone);
  log::info(log::kAudio, "{}", got->lines.device);
  std::lock_guard l(got->slot->m);
  got->slot->consumer = std::move(consumer);
  return got;
}

}  // namespace

void open_ahead(ulo::rt::ThreadSet& owner, const pa::AudioHost& host, std::optional<std::string> saved) {
  {
    std::lock_guard l(ahead().m);
    ahead().on = &host;
  }
  try {
    owner.start([&host, saved = std::move(saved)](std::stop_token) {
      try {
        open_and_park(host, saved);
      } catch (...) {
        ulo::rt::work_failed(log::kAudio, "opening the microphone ahead", std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    log::warn(log::kAudio, "the microphone is not opened ahead: {}", e.what());
  }
}

void open_ahead(ulo::rt::ThreadSet& owner, std::optional<std::string> saved) {
  open_ahead(owner, pa::default_host(), std::move(saved));
}

void drop_opened_ahead() {
  std::optional<Ahead> old;  // closed after the lock is released
  std::lock_guard l(ahead().m);
  ahead().on = nullptr;
  old = std::exchange(ahead().parked, std::nullopt);
}

bool opened_ahead_waiting() {
  std::lock_guard l(ahead().m);
  return ahead().parked.has_value();
}

ulo::Result<std::unique_ptr<pa::InputStream>> open_capture(const pa::AudioHost& host,
                                                           const std::optional<std::string>& saved,
                                                           ChunkConsumer consumer) {
  return open_stream(host, saved, std::move(consumer), nullptr);
}

ulo::Result<std::unique_ptr<pa::InputStream>> open_capture(const std::optional<std::string>& saved,
                                                           ChunkConsumer consumer) {
  return open_capture(pa::default_host(), saved, std::move(consumer));
}

namespace {
// The capture thread's body; `ending` asked for: its owner is ending, so no next stream is opened.
void run_input_stream_until(const pa::AudioHost& host, ulo::rt::Receiver<CaptureStop::Signal> stop,
                            ulo::rt::Sender<StartReport> report, std::optional<std::string> saved,
                            ChunkConsumer consumer, std::stop_token ending) {
  try {
    std::unique_ptr<pa::InputStream> playing;
    if (auto a = take_ahead(host, saved, consumer)) {
      if (a->stream->play()) {
        playing = std::move(a->stream);
      } else {
        // Gone bad since it was opened: open afresh, with the consumer back.
        std::lock_guard l(a->slot->m);
        consumer = std::exchange(a->slot->consumer, nullptr);
      }
    }
    if (!playing) {
      auto stream = open_capture(host, saved, std::move(consumer));
      if (!stream) {
        (void)report.try_send(stream.error());
        return;
      }
      if (auto r = (*stream)->play(); !r) {
        (void)report.try_send(r.error().context("starting input stream"));
        return;  // the stream is dropped here
      }
      playing = std::move(*stream);
    }
    (void)report.try_send(StartReport{});
    report.reset();
    (void)stop.recv_blocking();  // a stop message, or the CaptureStop dropped
    playing.reset();
    // The next turn's stream, opened now while nobody waits for it.
    if (ahead_on(host) && !ending.stop_requested()) open_and_park(host, saved);
  } catch (...) {
    ulo::rt::work_failed(log::kAudio, "capture thread", std::current_exception());
  }
}
}  // namespace

void run_input_stream(const pa::AudioHost& host, ulo::rt::Receiver<CaptureStop::Signal> stop,
                      ulo::rt::Sender<StartReport> report, std::optional<std::string> saved, ChunkConsumer consumer) {
  run_input_stream_until(host, std::move(stop), std::move(report), std::move(saved), std::move(consumer), {});
}

namespace {
// The capture thread started in `owner` and its start report: the stop channel's sending end.
ulo::Result<ulo::rt::Sender<CaptureStop::Signal>> start_capture(ulo::rt::ThreadSet& owner, const pa::AudioHost& host,
                                                                std::optional<std::string> saved,
                                                                ChunkConsumer consumer) {
  auto [stop_tx, stop_rx] = ulo::rt::unbounded_channel<CaptureStop::Signal>();
  auto [report_tx, report_rx] = ulo::rt::unbounded_channel<StartReport>();
  try {
    owner.start([&host, stop = std::move(stop_rx), report = std::move(report_tx), saved = std::move(saved),
                 consumer = std::move(consumer)](std::stop_token ending) mutable {
      run_input_stream_until(host, std::move(stop), std::move(report), std::move(saved), std::move(consumer),
                             std::move(ending));
    });
  } catch (const std::system_error& e) {
    return ulo::Error(fmt::format("starting the capture thread: {}", e.what()));
  }
  auto r = report_rx.recv_blocking();
  if (!r) return ulo::Error("capture thread died");
  if (!r->ok()) return r->error();
  return std::move(stop_tx);
}
}  // namespace

ulo::Result<CaptureStop> spawn_capture_thread(ulo::rt::ThreadSet& owner, const pa::AudioHost& host,
                                              std::optional<std::string> saved, ChunkConsumer consumer) {
  auto tx = start_capture(owner, host, std::move(saved), std::move(consumer));
  if (!tx) return tx.error();
  return CaptureStop(std::move(*tx));
}

ulo::Result<CaptureStop> spawn_capture_thread(const pa::AudioHost& host, std::optional<std::string> saved,
                                              ChunkConsumer consumer) {
  auto own = std::make_unique<ulo::rt::ThreadSet>();
  auto tx = start_capture(*own, host, std::move(saved), std::move(consumer));
  if (!tx) return tx.error();
  return CaptureStop(std::move(*tx), std::move(own));
}

ulo::Result<CaptureStop> spawn_capture_thread(std::optional<std::string> saved, ChunkConsumer consumer) {
  return spawn_capture_thread(pa::default_host(), std::move(saved), std::move(consumer));
}

ulo::Result<CaptureStop> spawn_capture_thread(ulo::rt::ThreadSet& owner, std::optional<std::string> saved,
                                              ChunkConsumer consumer) {
  return spawn_capture_thread(owner, pa::default_host(), std::move(saved), std::move(consumer));
}

std::string audio_error_kind(const ulo::Error& e) {
  if (const auto* a = e.find<pa::AudioError>()) {
    switch (a->step) {
      case AudioStep::DefaultConfig:
        switch (a->category) {
          case AudioCategory::DeviceNotAvailable:
            return "unavailable";
          case AudioCategory::StreamTypeNotSupported:
          case AudioCategory::ConfigNotSupported:
          case AudioCategory::InvalidArgument:
            return "unsupported";
          default:
            return "backend";
        }
      case AudioStep::BuildStream:
        switch (a->category) {
          case AudioCategory::DeviceNotAvailable:
            return "unavailable";
          case AudioCategory::ConfigNotSupported:
          case AudioCategory::InvalidArgument:
          case AudioCategory::StreamTypeNotSupported:
            return "unsupported";
          default:
            return "backend";
        }
      default:
        return a->category == AudioCategory::DeviceNotAvailable ? "unavailable" : "backend";
    }
  }
  if (const auto* c = e.payload<CaptureFailure>()) {
    switch (c->kind) {
      case CaptureFailure::NoDevice:
        return "no_device";
      case CaptureFailure::UnsupportedFormat:
        return "unsupported";
    }
  }
  // An error made without the payload (a chain written by hand) is read by its outer text,
  // which the capture's own errors share.
  if (e.message() == "no input device") return "no_device";
  if (e.message().starts_with("unsupported input sample format")) return "unsupported";
  return "other";
}

namespace {
std::mutex g_watched_m;
std::vector<MicInput> g_watched;

// Publishes the list; true when it differs from the one published before.
bool publish_watched(const std::vector<MicInput>& now) {
  std::lock_guard l(g_watched_m);
  if (g_watched == now) return false;
  g_watched = now;
  return true;
}
}  // namespace

std::vector<MicInput> watched_input_devices() {
  std::lock_guard l(g_watched_m);
  return g_watched;
}

void watch_microphones_on(const pa::AudioHost& host, std::chrono::milliseconds period, std::stop_token stop,
                          const MicsChanged& changed) {
  std::mutex m;
  std::condition_variable_any wake;
  auto last = list_input_devices(host);
  // The tray was built before the first list was there.
  publish_watched(last);
  if (changed) changed(last, true);
  while (!stop.stop_requested()) {
    auto now = list_input_devices(host);
    if (now != last) {
      last = std::move(now);
      publish_watched(last);
      std::string labels;
      for (auto& mic : last) {
        if (!labels.empty()) labels += ", ";
        labels += mic.label;
      }
      log::info(log::kAudio, "microphones changed: {}", labels);
      if (changed) changed(last, false);
    }
    std::unique_lock l(m);
    // Sleeps one period, or less when the stop comes first.
    if (wake.wait_for(l, stop, period, [] { return false; }) || stop.stop_requested()) break;
  }
}

void watch_microphones(std::stop_token stop, const MicsChanged& changed) {
  using namespace std::chrono_literals;
  watch_microphones_on(pa::default_host(), 3s, std::move(stop), changed);
}

void spawn_mic_watch(ulo::rt::ThreadSet& owner, MicsChanged changed, std::stop_token stop) {
  try {
    owner.start([changed = std::move(changed), stop = std::move(stop)](std::stop_token ending) mutable {
      ulo::platform::raw::name_this_thread("mic-watch");
      // Either stop ends the watch.
      std::stop_source either;
      std::stop_callback by_caller(stop, [&either] { either.request_stop(); });
      std::stop_callback by_owner(ending, [&either] { either.request_stop(); });
      try {
        watch_microphones(either.get_token(), changed);
      } catch (...) {
        ulo::rt::work_failed(log::kAudio, "microphone watch", std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    log::error(log::kAudio, "no microphone watch: {}", e.what());
  }
}

}  // namespace ulo_lib::audio
