// The audio input layer on the PulseAudio client library (which PipeWire serves as well).
//
// Listing and queries use a short-lived connection on a private main loop, bounded in time, so
// that a poll sees device changes at once and a hung server cannot hold the caller forever. Each
// input stream owns a threaded main loop: its thread runs the data and error callbacks.
// Connections never autospawn a server: a missing sound server is reported, not started.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/audio.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace ulo::platform::audio {

// Names the enum value for error texts, as in the refusal that build_input_stream gives for a
// format it cannot open.
std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new format is left out.
  return "?";
}

// Errors made in this layer pass through here, so a caller finds the step and category as data
// beside the text and need not parse the message.
ulo::Error audio_error(AudioStep step, AudioCategory category, std::string text) {
  return ulo::Error(std::move(text), AudioError{step, category});
}

namespace {

using namespace std::chrono_literals;
// The bound covers one wait, not a whole call. query_source waits once to connect and once for its
// answer, so it can take about 10 s at worst; default_input_device waits three times, about 15 s.
constexpr auto kServerWait = 5s;    // connect or one query
constexpr auto kBufferTime = 10ms;  // the layer's default buffer, like a shared-mode period

const char* kClientName = "ulo";

// The daemon converts byte order and decodes companded formats itself, so a device's format is
// reported as the sample type a stream would carry.
SampleFormat from_pa(pa_sample_format_t f) {
  // The result describes the device and is no promise that a stream can be built with it:
  // PA_SAMPLE_S32LE gives I32, which to_pa refuses. Of the formats returned here, F32 and I16 are
  // the ones build_input_stream accepts.
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    // A-law and mu-law hold 8 bits a sample but decode to a wider linear range, so they count as
    // 16-bit and not as U8.
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I24;
    default:
      return SampleFormat::I32;
  }
}

// The same server error can mean different things at different steps. PA_ERR_NOTSUPPORTED is
// StreamTypeNotSupported while asking for the default configuration and ConfigNotSupported while
// building a stream. Codes not listed, PA_ERR_TIMEOUT among them, become BackendSpecific.
AudioCategory category_of(int err, AudioStep step) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return AudioCategory::DeviceNotAvailable;
    case PA_ERR_NOTSUPPORTED:
      return step == AudioStep::DefaultConfig ? AudioCategory::StreamTypeNotSupported
                                              : AudioCategory::ConfigNotSupported;
    case PA_ERR_INVALID:
      return step == AudioStep::BuildStream ? AudioCategory::InvalidArgument : AudioCategory::BackendSpecific;
    case PA_ERR_TOOLARGE:
      return step == AudioStep::BuildStream ? AudioCategory::ConfigNotSupported : AudioCategory::BackendSpecific;
    default:
      return AudioCategory::BackendSpecific;
  }
}

// `err` must be read from the context before anything else can change it. The methods of
// PulseStream that hold the loop's lock save it in a local before they unlock.
ulo::Error pa_failure(AudioStep step, std::string_view what, int err) {
  return audio_error(step, category_of(err, step), fmt::format("{}: {}", what, pa_strerror(err)));
}

// One connection on a private main loop; every wait is bounded.
class SyncConn {
public:
  // A constructor cannot return a failure, so either pointer may stay null here. connect() checks
  // ctx_ and reports it, and must succeed before any query is made.
  SyncConn() {
    ml_ = pa_mainloop_new();
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), kClientName);
  }
  ~SyncConn() {
    // The context uses the main loop's API, so it is disconnected and released before the loop is
    // freed.
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  SyncConn(const SyncConn&) = delete;
  SyncConn& operator=(const SyncConn&) = delete;

  ulo::Result<void> connect(AudioStep step) {
    if (!ctx_) return audio_error(step, AudioCategory::BackendSpecific, "the sound server client cannot start");
    // A null server name leaves the choice to the client library's own configuration and
    // environment. The call only starts the connection; the state changes happen while run_until
    // turns the loop.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_failure(step, "connecting to the sound server", pa_context_errno(ctx_));
    auto deadline = std::chrono::steady_clock::now() + kServerWait;
    // A failed or ended context also stops the wait, so a refused connection is reported at once
    // and not after the full 5 s. The state is looked at again below to tell the two outcomes
    // apart.
    bool ok = run_until(deadline, [&] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ok) return audio_error(step, AudioCategory::BackendSpecific, "connecting to the sound server: timed out");
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return pa_failure(step, "connecting to the sound server", pa_context_errno(ctx_));
    return {};
  }

  // Runs the loop until `done` or the deadline; false on time-out or a loop failure.
  template <class F>
  bool run_until(std::chrono::steady_clock::time_point deadline, F done) {
    // `done` is tested before the deadline, so a condition that already holds succeeds even when
    // no time is left.
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The poll time-out is in microseconds and at most one second: with 3.2 s left a quiet loop
      // sleeps 1 s, then tests `done` and the deadline again. Prepare, poll and dispatch must run
      // in this order, and the callbacks run inside dispatch.
      if (pa_mainloop_prepare(ml_, static_cast<int>(std::min<long long>(left.count(), 1'000'000))) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation to finish (it sets `done` in its callback).
  bool wait(pa_operation* op, const bool& done) {
    // A request that could not be sent gives a null operation; the caller then takes the reason
    // from err().
    if (!op) return false;
    // Three things end the wait early: the callback has set `done`, the operation is no longer
    // running, or the connection has failed. Only the first counts as success in the result.
    bool ok = run_until(std::chrono::steady_clock::now() + kServerWait, [&] {
      return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
    });
    // The callback writes to a struct on the caller's stack. Cancelling keeps it from being called
    // later, when that struct no longer exists.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok && done;
  }

  pa_context* ctx() const { return ctx_; }
  int err() const { return ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN; }

private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// A copy of what the layer needs from a pa_source_info, whose memory the library lends only while
// the callback runs. `found` stays false when no entry arrived.
struct SourceSnapshot {
  bool found = false;
  bool monitor = false;
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
};

SourceSnapshot snapshot(const pa_source_info* i) {
  SourceSnapshot s;
  s.found = true;
  // A monitor source records what an output plays and carries the index of that output. A real
  // input has PA_INVALID_INDEX here.
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.name = i->name ? i->name : "";
  // An empty description counts as none, so PulseDevice::name() reports an error and does not
  // return an empty name.
  if (i->description && *i->description) s.description = i->description;
  s.spec = i->sample_spec;
  return s;
}

// Looks one source up by its server name on a fresh connection.
ulo::Result<SourceSnapshot> query_source(const std::string& name, AudioStep step) {
  SyncConn c;
  if (auto r = c.connect(step); !r) return r.error();
  struct Q {
    SourceSnapshot s;
    bool done = false;
  } q;
  auto* op = pa_context_get_source_info_by_name(
      c.ctx(), name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* st = static_cast<Q*>(ud);
        // The library calls this once for the source with eol 0, then once more with a non-zero
        // eol for the end or for an error. An unknown name brings only the second call: `done` is
        // set, `found` stays false, and the caller gets DeviceNotAvailable.
        if (eol == 0 && i) st->s = snapshot(i);
        else st->done = true;
      },
      &q);
  if (!c.wait(op, q.done)) return pa_failure(step, "querying the sound server", c.err());
  if (!q.s.found)
    return audio_error(step, AudioCategory::DeviceNotAvailable, fmt::format("the input device {} is gone", name));
  return q.s;
}

// The formats a stream can be opened with, in the machine's byte order. build_input_stream asks
// this first, so that open() may use the result without testing it.
std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::U16:
      return PA_SAMPLE_S16NE;  // the daemon has no unsigned 16-bit: shifted here
    default:
      return std::nullopt;
  }
}

// One record stream on a threaded main loop of its own.
class PulseStream final : public InputStream {
public:
  PulseStream(StreamConfig config, DataCallback data, ErrorCallback error)
      : config_(config), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override { close(); }

  // Called once, on a new object. Until the loop's thread starts, the calls need no lock; from
  // then on the library's objects are touched only under it. A failure returns at once and leaves
  // what was made so far, which close() takes down from the destructor.
  ulo::Result<void> open(const std::string& source) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_)
      return audio_error(AudioStep::BuildStream, AudioCategory::BackendSpecific,
                         "the sound server client cannot start");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), kClientName);
    if (!ctx_)
      return audio_error(AudioStep::BuildStream, AudioCategory::BackendSpecific,
                         "the sound server client cannot start");
    pa_context_set_state_callback(ctx_, &PulseStream::on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_failure(AudioStep::BuildStream, "connecting to the sound server", pa_context_errno(ctx_));
    if (pa_threaded_mainloop_start(ml_) < 0)
      return audio_error(AudioStep::BuildStream, AudioCategory::BackendSpecific,
                         "the sound server client cannot start");
    // Tells close() that a thread is running, so that it must lock the loop and stop the thread
    // before freeing anything.
    started_ = true;

    pa_threaded_mainloop_lock(ml_);
    bool ready = wait_locked([&] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      // After a time-out the context may hold no error of its own, so the time-out is named
      // explicitly. The code is read before the unlock, while the loop's thread cannot change it.
      int err = ready ? pa_context_errno(ctx_) : PA_ERR_TIMEOUT;
      pa_threaded_mainloop_unlock(ml_);
      return pa_failure(AudioStep::BuildStream, "connecting to the sound server", err);
    }

    // Sources coming or going and a new default input make the stream stale (see `stale`).
    pa_context_set_subscribe_callback(ctx_, &PulseStream::on_server_event, this);
    if (auto* sub = pa_context_subscribe(
            ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr))
      pa_operation_unref(sub);
    else
      stale_.store(true);  // unwatched: never trusted for a later turn

    pa_sample_spec ss{};
    // build_input_stream has already checked the format and the channel count, so the optional
    // holds a value and the narrowing to 8 bits loses nothing.
    ss.format = *to_pa(config_.format);
    ss.rate = config_.rate;
    ss.channels = static_cast<std::uint8_t>(config_.channels);
    stream_ = pa_stream_new(ctx_, "microphone", &ss, nullptr);
    if (!stream_) {
      int err = pa_context_errno(ctx_);
      pa_threaded_mainloop_unlock(ml_);
      return pa_failure(AudioStep::BuildStream, "making the input stream", err);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. For recording, fragsize is the field that sets
    // how much arrives at a time; tlength, prebuf and minreq concern playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // The 10 ms buffer in bytes for this format: at 48000 Hz, one channel of F32, it is 480
    // samples of 4 bytes, so 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(std::chrono::microseconds(kBufferTime).count(), &ss));
    // Corked until play(); never moved to another source when this one goes away.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      int err = pa_context_errno(ctx_);
      pa_threaded_mainloop_unlock(ml_);
      return pa_failure(AudioStep::BuildStream, "opening the input stream", err);
    }
    ready = wait_locked([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      int err = ready ? pa_context_errno(ctx_) : PA_ERR_TIMEOUT;
      pa_threaded_mainloop_unlock(ml_);
      return pa_failure(AudioStep::BuildStream, "opening the input stream", err);
    }
    // Set only now, still under the lock, so that a failure while opening is returned by open()
    // alone and does not reach the error callback as well.
    connected_ = true;
    pa_threaded_mainloop_unlock(ml_);
    return {};
  }

  // Uncorks the stream and waits for the server's answer, so success means that the server
  // accepted the start. Like stale(), it takes the loop's lock and waits, so it must not be called
  // from the data or error callback, which run on the loop's thread.
  ulo::Result<void> play() override {
    if (!stream_)
      return audio_error(AudioStep::PlayStream, AudioCategory::DeviceNotAvailable, "the input stream is closed");
    pa_threaded_mainloop_lock(ml_);
    struct Op {
      PulseStream* self;
      bool done = false;
      bool ok = false;
    } op{this};
    auto* o = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* st = static_cast<Op*>(ud);
          st->ok = success != 0;
          st->done = true;
          pa_threaded_mainloop_signal(st->self->ml_, 0);
        },
        &op);
    // A stream that fails may never answer the request, so its failure ends the wait too;
    // `op.done` then tells which of the two happened.
    bool finished = o && wait_locked([&] { return op.done || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
    if (o) {
      // `op` lives on this stack frame, so a request without an answer is cancelled while the lock
      // is still held.
      if (!op.done) pa_operation_cancel(o);
      pa_operation_unref(o);
    }
    int err = pa_context_errno(ctx_);
    if (!finished) err = PA_ERR_TIMEOUT;
    else if (!op.done) err = PA_ERR_KILLED;
    pa_threaded_mainloop_unlock(ml_);
    // A refusal may leave the context's error at zero, whose text would read as success;
    // PA_ERR_UNKNOWN takes its place.
    if (!op.ok) return pa_failure(AudioStep::PlayStream, "starting the input stream", err ? err : PA_ERR_UNKNOWN);
    return {};
  }

  // True means the stream should not be used again. The answer cannot go back to false, because
  // nothing clears stale_. The call can block for up to kServerWait, and a server that does not
  // answer in that time counts as stale.
  bool stale() override {
    if (stale_.load() || !stream_) return true;
    // The server sends a connection its events before the answer to a later request, so once
    // this answer is in, every change made before the call has marked the stream.
    pa_threaded_mainloop_lock(ml_);
    struct Op {
      PulseStream* self;
      bool done = false;
    } op{this};
    auto* o = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info*, void* ud) {
          // The server information itself is not used; only the arrival of the answer matters, as
          // it shows that the earlier events have been handled.
          auto* st = static_cast<Op*>(ud);
          st->done = true;
          pa_threaded_mainloop_signal(st->self->ml_, 0);
        },
        &op);
    bool answered =
        o && wait_locked([&] { return op.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }) && op.done;
    if (o) {
      if (!op.done) pa_operation_cancel(o);
      pa_operation_unref(o);
    }
    pa_threaded_mainloop_unlock(ml_);
    return !answered || stale_.load();
  }

private:
  // Waits on the loop's condition (the loop's lock held) until `done`, at most kServerWait.
  template <class F>
  bool wait_locked(F done) {
    // A timer on the loop wakes the wait at the deadline.
    struct Timer {
      PulseStream* self;
      bool fired = false;
    } t{this};
    auto* api = pa_threaded_mainloop_get_api(ml_);
    timeval tv;
    // The loop's timers take wall-clock time, so the deadline is built from pa_gettimeofday and
    // not from the steady clock that SyncConn uses.
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, std::chrono::microseconds(kServerWait).count());
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* st = static_cast<Timer*>(ud);
          st->fired = true;
          // Waiting gives up the loop's lock and sleeps until some callback signals. A callback
          // that can make `done` true must therefore signal as this one does, or the waiter sleeps
          // on until the timer fires.
          pa_threaded_mainloop_signal(st->self->ml_, 0);
        },
        &t);
    while (!done() && !t.fired) pa_threaded_mainloop_wait(ml_);
    // The timer points at `t` on this stack frame, so it is freed before the return. `done` is
    // then asked once more, so an answer that came together with the deadline still counts.
    api->time_free(ev);
    return done();
  }

  // Safe to repeat, since ml_ is null after the first run. It must not run on the loop's thread,
  // which cannot stop itself, so a stream must not be destroyed from its own callbacks.
  void close() {
    if (!ml_) return;
    if (started_) {
      pa_threaded_mainloop_lock(ml_);
      // The callbacks are taken off before anything is disconnected, so a wanted close is not
      // reported as a lost device and no data arrives during it.
      closing_ = true;
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (connected_) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
      }
      // Stopping joins the loop's thread, which may need the lock to finish, so the lock is given
      // back first. After the stop no callback can run, and the context and then the loop can be
      // released.
      pa_threaded_mainloop_unlock(ml_);
      pa_threaded_mainloop_stop(ml_);
    } else if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
    }
    if (ctx_) pa_context_unref(ctx_);
    ctx_ = nullptr;
    pa_threaded_mainloop_free(ml_);
    ml_ = nullptr;
  }

  void report(ulo::Error e) {
    // Losing the connection also fails the stream, so both state callbacks may come here; the
    // caller hears of the first alone.
    if (closing_ || reported_) return;
    reported_ = true;
    if (!error_) return;
    // This runs inside a callback of a C library, so an exception must not leave it.
    try {
      error_(e);
    } catch (const std::exception& x) {
      ulo::rt::report_exception(std::current_exception());
      ulo::log::error(ulo::log::kAudio, "input error callback failed: {}", x.what());
    } catch (...) {
      ulo::rt::report_exception(std::current_exception());
    }
  }

  static void on_server_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A source's own changes (volume, suspend and resume) leave the choice as it was.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE))
      self->stale_.store(true);
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    auto s = pa_context_get_state(c);
    // Marked even before connected_ is set, and whether or not the error is reported. The signal
    // below wakes the waits in open(), play() and stale(), which look at this state.
    if (!PA_CONTEXT_IS_GOOD(s)) self->stale_.store(true);
    if (!PA_CONTEXT_IS_GOOD(s) && self->connected_)
      self->report(pa_failure(AudioStep::Stream, "the sound server connection ended", pa_context_errno(c)));
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->stale_.store(true);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && self->connected_)
      self->report(pa_failure(AudioStep::Stream, "the input stream failed", pa_context_errno(self->ctx_)));
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  // Takes everything that is buffered, one fragment at a time, and so ignores the size passed in.
  // The fragment's memory belongs to the library until pa_stream_drop, so it is delivered before
  // the drop.
  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) return;
      if (n == 0) return;                // nothing more in the buffer
      if (data) self->deliver(data, n);  // data == nullptr: a hole, skipped
      // A hole has a length too and must be dropped like data, or the next peek would return it
      // again and the loop would not end. An empty buffer must not be dropped, hence the return
      // above.
      pa_stream_drop(s);
    }
  }

  // Hands one fragment to the data callback on the loop's thread. The pointer is good only during
  // that call: it leads into the library's buffer or into a member that the next fragment
  // overwrites. Counts are samples over all channels, so 1920 bytes of stereo F32 are 480 samples,
  // or 240 frames.
  void deliver(const void* data, size_t bytes) {
    if (closing_ || !data_) return;
    try {
      switch (config_.format) {
        case SampleFormat::F32: {
          size_t count = bytes / sizeof(float);
          // The callback may read the data as floats, which needs an aligned address. The copy is
          // made only when the library's pointer is not aligned, and the vector keeps its memory
          // between calls.
          if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
            f32_.resize(count);
            std::memcpy(f32_.data(), data, count * sizeof(float));
            data = f32_.data();
          }
          data_(InputData{SampleFormat::F32, data, count});
          break;
        }
        case SampleFormat::I16: {
          size_t count = bytes / sizeof(std::int16_t);
          if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::int16_t) != 0) {
            i16_.resize(count);
            std::memcpy(i16_.data(), data, count * sizeof(std::int16_t));
            data = i16_.data();
          }
          data_(InputData{SampleFormat::I16, data, count});
          break;
        }
        case SampleFormat::U16: {
          size_t count = bytes / sizeof(std::int16_t);
          u16_.resize(count);
          std::memcpy(u16_.data(), data, count * sizeof(std::uint16_t));
          // Flipping the top bit moves the middle from 0 to 32768: -32768 (0x8000) becomes 0, 0
          // becomes 0x8000, and 32767 (0x7FFF) becomes 0xFFFF. This needs a copy each time, as the
          // library's buffer is not ours to change.
          for (auto& x : u16_) x = static_cast<std::uint16_t>(x ^ 0x8000u);  // signed to offset binary
          data_(InputData{SampleFormat::U16, u16_.data(), count});
          break;
        }
        default:
          break;
      }
    } catch (...) {
      ulo::rt::work_failed(ulo::log::kAudio, "input data callback", std::current_exception());
    }
  }

  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  // Written under the loop's lock, read on the loop's thread.
  bool connected_ = false;
  // Set once by close() and read by report() and deliver() on the loop's thread.
  bool closing_ = false;
  bool reported_ = false;
  // Atomic because stale() reads it before taking the lock, while the callbacks write it on the
  // loop's thread. It only goes from false to true.
  std::atomic<bool> stale_{false};
  std::vector<float> f32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
};

// Holds names and no connection, so it can outlive the device it stands for; the methods that
// reach the server then fail. source_ is the server's name, used for lookups and opening, and the
// description is the name shown to people.
class PulseDevice final : public InputDevice {
public:
  PulseDevice(std::string source, std::optional<std::string> description)
      : source_(std::move(source)), description_(std::move(description)) {}

  ulo::Result<std::string> name() const override {
    if (!description_)
      return audio_error(AudioStep::DeviceName, AudioCategory::BackendSpecific, "the device has no name");
    return *description_;
  }

  ulo::Result<StreamConfig> default_input_config() const override {
    // Asked afresh on each call, so a changed or removed device is noticed here.
    auto s = query_source(source_, AudioStep::DefaultConfig);
    if (!s) return s.error();
    StreamConfig c;
    c.rate = s->spec.rate;
    c.channels = s->spec.channels;
    c.format = from_pa(s->spec.format);
    return c;
  }

  ulo::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                               ErrorCallback error) const override {
    if (!to_pa(config.format))
      return audio_error(
          AudioStep::BuildStream, AudioCategory::ConfigNotSupported,
          fmt::format("sample format {} is not supported for input streams", format_name(config.format)));
    // Refused here because open() narrows the channel count to 8 bits, where 257 would turn into
    // 1.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.rate == 0 || config.rate > PA_RATE_MAX)
      return audio_error(AudioStep::BuildStream, AudioCategory::InvalidArgument,
                         fmt::format("invalid stream configuration: {} Hz, {} channels", config.rate, config.channels));
    auto s = std::make_unique<PulseStream>(config, std::move(data), std::move(error));
    // On failure `s` is destroyed on return, and its destructor closes whatever open() had made.
    if (auto r = s->open(source_); !r) return r.error();
    return std::unique_ptr<InputStream>(std::move(s));
  }

private:
  std::string source_;
  std::optional<std::string> description_;
};

// Keeps no state: each call makes a connection of its own, so calls from several threads do not
// meet.
class PulseHost final : public AudioHost {
public:
  ulo::Result<std::vector<DevicePtr>> input_devices() const override {
    SyncConn c;
    if (auto r = c.connect(AudioStep::ListDevices); !r) return r.error();
    struct L {
      std::vector<SourceSnapshot> list;
      bool done = false;
      bool failed = false;
    } l;
    auto* op = pa_context_get_source_info_list(
        c.ctx(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* st = static_cast<L*>(ud);
          // A negative eol is an error, which also ends the list. It is kept apart from a normal
          // end so that a failed listing is not taken for a machine without inputs, which gives an
          // empty vector.
          if (eol < 0) st->failed = true;
          if (eol != 0 || !i) {
            st->done = true;
            return;
          }
          st->list.push_back(snapshot(i));
        },
        &l);
    if (!c.wait(op, l.done) || l.failed)
      return pa_failure(AudioStep::ListDevices, "listing the input devices", c.err());
    std::vector<DevicePtr> out;
    for (auto& s : l.list)
      if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(s.name, s.description));
    return out;
  }

  // Asks for the default source's name and then for its details, over one connection. Failures of
  // any kind give none, without a reason, so a caller cannot tell a missing server from a missing
  // microphone.
  std::optional<DevicePtr> default_input_device() const override {
    SyncConn c;
    if (!c.connect(AudioStep::ListDevices)) return std::nullopt;
    struct S {
      std::string name;
      bool done = false;
    } s;
    auto* op = pa_context_get_server_info(
        c.ctx(),
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* st = static_cast<S*>(ud);
          if (i && i->default_source_name) st->name = i->default_source_name;
          st->done = true;
        },
        &s);
    if (!c.wait(op, s.done) || s.name.empty()) return std::nullopt;
    struct Q {
      SourceSnapshot s;
      bool done = false;
    } q;
    // The first operation was already released by wait(), so the variable can be used again.
    op = pa_context_get_source_info_by_name(
        c.ctx(), s.name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* st = static_cast<Q*>(ud);
          if (eol == 0 && i) st->s = snapshot(i);
          else st->done = true;
        },
        &q);
    // The monitor of an output is what the server falls back to when it has no input at all;
    // it is not a microphone.
    if (!c.wait(op, q.done) || !q.s.found || q.s.monitor) return std::nullopt;
    return std::make_shared<PulseDevice>(q.s.name, q.s.description);
  }
};

}  // namespace

// The host is made on the first call; the language makes that initialisation happen once even when
// several threads call at the same time.
AudioHost& default_host() {
  // Never destroyed: a capture or opening-ahead thread still running at the exit may still use it
  // while the process exits.
  static auto* host = new PulseHost();
  return *host;
}

}  // namespace ulo::platform::audio
