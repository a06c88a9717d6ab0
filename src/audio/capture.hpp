#pragma once
// Microphones: the device list with stable ids, the choice of a device, and one capture thread per
// listening turn that runs an input stream and hands every buffer, downmixed and resampled, to a
// chunk consumer as a `MicChunk`. Logging target "ulo_lib::audio". Namespace ulo_lib::audio.
//
// The main loop's StartCapture effect:
//   auto stop = audio::spawn_capture_thread(chosen_microphone, consumer);   // blocks until playing
//   if (!stop) { log "microphone: {:?}", analytics reason = audio::audio_error_kind(stop.error()); }
//   ... later, StopCapture:  std::move(*stop).stop();   (dropping it stops the capture too)
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "audio/chunk.hpp"
#include "platform/audio.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib::audio {

namespace pa = ulo::platform::audio;

// One entry of the device list. `id` is what is saved as the user's choice; `label` is shown.
struct MicInput {
  std::string id;
  std::string label;
  bool operator==(const MicInput&) const = default;
};

// The device list in the layer's order: the first device of a name has id = label = name; the
// n-th (n >= 2) has id "{name}#{n}" and label "{name} ({n})". Devices whose name cannot be read
// are left out. Never fails: an unreadable list is empty.
std::vector<MicInput> list_input_devices();
std::vector<MicInput> list_input_devices(const pa::AudioHost& host);
// The naming rule alone, over names already read (for the table tests and the tray).
std::vector<MicInput> name_inputs(const std::vector<std::string>& names);

// The (index + 1)-th input device whose name equals `name` byte for byte; unreadable names are
// skipped.
std::optional<pa::DevicePtr> find_input_device(const pa::AudioHost& host, const std::string& name, std::size_t index);

// How a saved choice reads: "Mic#2" (and "Mic#+2", "Mic#02") is the second device named "Mic";
// anything else ("Mic#1", "Mic#x", "Mic#-2", "Mic#") is the whole text as a name, index 0.
struct WantedDevice {
  std::string name;
  std::size_t index = 0;
  bool operator==(const WantedDevice&) const = default;
};
WantedDevice parse_choice(const std::string& saved);

// Stops the capture: one empty message on the stop channel, then dropped. Dropping it without
// `stop()` stops the capture as well. Move-only: the main loop owns the one and only. A capture
// started without an owner has its thread here: the stop joins it (within the set's bound).
class CaptureStop {
public:
  using Signal = std::monostate;
  CaptureStop() = default;
  explicit CaptureStop(ulo::rt::Sender<Signal> tx, std::unique_ptr<ulo::rt::ThreadSet> own = nullptr)
      : tx_(std::move(tx)), own_(std::move(own)) {}
  ~CaptureStop() { stop(); }
  CaptureStop(CaptureStop&&) noexcept = default;
  CaptureStop& operator=(CaptureStop&& o) noexcept {
    if (this != &o) {
      stop();
      tx_ = std::move(o.tx_);
      own_ = std::move(o.own_);
    }
    return *this;
  }
  CaptureStop(const CaptureStop&) = delete;
  CaptureStop& operator=(const CaptureStop&) = delete;
  // Sends the stop message and drops the sending end; joins the thread it owns.
  void stop() {
    if (tx_.valid()) (void)tx_.try_send(Signal{});
    tx_.reset();
    // The thread is not asked to end early: it opens the next stream ahead, as an owner's does.
    if (own_) (void)own_->join(ulo::rt::ThreadSet::kEndBound);
    own_.reset();
  }
  bool valid() const { return tx_.valid(); }

private:
  ulo::rt::Sender<Signal> tx_;
  std::unique_ptr<ulo::rt::ThreadSet> own_;
};

// Picks the device (saved choice, else the system default) and builds its stream with the
// device's default configuration; the stream is not started yet. Runs on the capture thread.
ulo::Result<std::unique_ptr<pa::InputStream>> open_capture(const pa::AudioHost& host,
                                                           const std::optional<std::string>& saved,
                                                           ChunkConsumer consumer);
ulo::Result<std::unique_ptr<pa::InputStream>> open_capture(const std::optional<std::string>& saved,
                                                           ChunkConsumer consumer);

// Opening ahead. Opening a stream takes several connections to the sound server and as many
// round trips (hundreds of ms on a loaded machine); starting one that is already open and
// paused takes one. With opening ahead on for a host, a stream for the saved choice is opened
// and left paused, and the next capture on that host takes it when it still fits (the same saved
// choice, the stream not stale: no device came or went and the default input stayed) and starts
// it; otherwise that capture opens afresh as before. After each capture the next one is opened
// ahead on the capture thread. The stream's log lines ("capture device ...", the warning of a
// gone microphone) are written when a capture takes it, as if opened then. The paused stream
// records nothing: the sound server drops the device's audio until it is started.
//
// Turns opening ahead on for `host` and opens the first stream for `saved` on a thread of
// `owner`'s; returns at once. A stream that cannot be opened is not retried until the next capture
// ends.
void open_ahead(ulo::rt::ThreadSet& owner, const pa::AudioHost& host, std::optional<std::string> saved);
void open_ahead(ulo::rt::ThreadSet& owner, std::optional<std::string> saved);  // the default host
// Turns opening ahead off and closes the stream opened ahead, if any.
void drop_opened_ahead();
// Whether a stream opened ahead waits now (tests).
bool opened_ahead_waiting();

// The start report of the capture thread: success (empty) or the error that stopped the start.
using StartReport = ulo::Result<void>;

// The capture thread's body: open, start, report, wait for the stop (message or closed channel),
// drop the stream.
void run_input_stream(const pa::AudioHost& host, ulo::rt::Receiver<CaptureStop::Signal> stop,
                      ulo::rt::Sender<StartReport> report, std::optional<std::string> saved, ChunkConsumer consumer);

// Starts the capture thread and blocks until it reports: the `CaptureStop` once the stream plays,
// else the error ("capture thread died" when the thread ended without a report). A failed start
// leaves no thread behind. The thread belongs to `owner`; once the owner asks its threads to stop,
// a capture that ends opens no next stream ahead. Without an owner it belongs to the returned
// `CaptureStop`, whose stop joins it.
ulo::Result<CaptureStop> spawn_capture_thread(std::optional<std::string> saved, ChunkConsumer consumer);
ulo::Result<CaptureStop> spawn_capture_thread(const pa::AudioHost& host, std::optional<std::string> saved,
                                              ChunkConsumer consumer);
ulo::Result<CaptureStop> spawn_capture_thread(ulo::rt::ThreadSet& owner, std::optional<std::string> saved,
                                              ChunkConsumer consumer);
ulo::Result<CaptureStop> spawn_capture_thread(ulo::rt::ThreadSet& owner, const pa::AudioHost& host,
                                              std::optional<std::string> saved, ChunkConsumer consumer);

// One sample of each accepted format as a 32-bit float: F32 as is, I16 x / 32767, U16
// (x - 32768) / 32768.
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float sample_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

// The capture's own failures before the audio layer is asked for a stream, carried by the error
// ("no input device", "unsupported input sample format {}").
struct CaptureFailure {
  enum Kind { NoDevice, UnsupportedFormat };
  Kind kind;
};

// The short analytics kind of a capture failure: "unavailable", "unsupported", "backend",
// "no_device" or "other".
std::string audio_error_kind(const ulo::Error& e);

// What the watcher does with a list it has seen: `first` for the list it starts from, then once
// per change, after logging it (start-up rebuilds the tray and, on a change, tells the page:
// lib/voice/mic_watch.hpp).
using MicsChanged = std::function<void(const std::vector<MicInput>& now, bool first)>;
// The device list as the microphone watcher saw it last (empty before its first listing): what
// the tray and the settings commands show, so that no window-loop call lists the devices itself.
std::vector<MicInput> watched_input_devices();

// The microphone watcher: lists the devices, then every 3 s lists them again; on a change logs
// "microphones changed: {labels}" and calls `changed`; `watched_input_devices` gives the latest
// list. Returns once `stop` is asked for; the wait
// between two lists ends at once then.
void watch_microphones(std::stop_token stop, const MicsChanged& changed);
// Starts "mic-watch" (a thread of `owner`'s) running `watch_microphones`; logs "no microphone
// watch: {}" when the thread cannot start. The thread ends when `stop` or the owner's stop is
// asked for.
void spawn_mic_watch(ulo::rt::ThreadSet& owner, MicsChanged changed, std::stop_token stop = {});

// The watcher's loop over a given host and period (tests).
void watch_microphones_on(const pa::AudioHost& host, std::chrono::milliseconds period, std::stop_token stop,
                          const MicsChanged& changed);

}  // namespace ulo_lib::audio
