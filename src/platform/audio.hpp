#pragma once
// The audio input layer: input devices, their default configuration and input streams whose data
// and error callbacks run on a thread of the layer's own. Linux: PulseAudio sources (monitors of
// outputs are not inputs and are left out), in the server's order. No PulseAudio type in here.
//
// Every failure is an ulo::Error whose payload is an `AudioError` naming the failed step and its
// category, so that callers can tell "device gone" from "format not supported" without parsing
// texts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace ulo::platform::audio {

// The sample formats the layer can name. Only F32, I16 and U16 streams can be built.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
// "I8", "I16", ..., "F64".
std::string_view format_name(SampleFormat f);

struct StreamConfig {
  std::uint32_t rate = 0;      // Hz
  std::uint16_t channels = 0;  // interleaved
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// Which step failed, and why: the categories the capture code maps to its error kinds.
enum class AudioStep { ListDevices, DeviceName, DefaultConfig, BuildStream, PlayStream, Stream };
enum class AudioCategory {
  DeviceNotAvailable,      // the device has gone (or the server is unreachable for it)
  StreamTypeNotSupported,  // default config: the device does not do input
  ConfigNotSupported,      // build: the configuration or format is not accepted
  InvalidArgument,         // build: a nonsensical argument (0 channels, 0 Hz)
  StreamIdOverflow,        // build: the layer ran out of stream ids
  BackendSpecific,         // anything else the platform reports
};
struct AudioError {
  AudioStep step;
  AudioCategory category;
};
// An error with that payload; `text` is the layer's own description.
ulo::Error audio_error(AudioStep step, AudioCategory category, std::string text);

// One buffer of interleaved samples as the stream delivers it. `samples` counts samples (not
// frames); the memory is valid only during the callback and is suitably aligned for the format.
struct InputData {
  SampleFormat format;
  const void* data;
  std::size_t samples;
  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};
using DataCallback = std::function<void(const InputData&)>;
// Stream errors while running (the stream may go on or stop delivering; it is not closed).
using ErrorCallback = std::function<void(const ulo::Error&)>;

// A running (or not yet started) input stream. Destroying it stops it: once the destructor
// returns, no callback runs any more and both callbacks have been destroyed. Never destroy a
// stream from inside its own callbacks.
class InputStream {
public:
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual ulo::Result<void> play() = 0;
  // True once the stream no longer stands for what a new capture would open: it failed, or the
  // server's devices or its default input changed since it was built (every change made before
  // the call counts: it may ask the server, one round trip). A stream opened ahead for the next
  // turn is then dropped and the turn opens afresh.
  virtual bool stale() { return false; }
};

class InputDevice {
public:
  virtual ~InputDevice() = default;
  // The human-readable name (may fail: the device has gone or has none).
  virtual ulo::Result<std::string> name() const = 0;
  // The device's own input configuration (rate, channels, sample format).
  virtual ulo::Result<StreamConfig> default_input_config() const = 0;
  // Builds a stream for that configuration; the buffer size is the layer's default (10 ms).
  virtual ulo::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                       ErrorCallback error) const = 0;
};
using DevicePtr = std::shared_ptr<const InputDevice>;

// The system's audio service. Every call may run on any thread at the same time as the others.
class AudioHost {
public:
  virtual ~AudioHost() = default;
  // Input devices in a stable order.
  virtual ulo::Result<std::vector<DevicePtr>> input_devices() const = 0;
  // The system's default input; none when there is none (or it is not an input).
  virtual std::optional<DevicePtr> default_input_device() const = 0;
};

// The platform's host (PulseAudio on Linux). Lives for the program's life.
AudioHost& default_host();

}  // namespace ulo::platform::audio
