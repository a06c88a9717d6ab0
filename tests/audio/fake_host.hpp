/*
 * Stands in for the platform's audio layer so that tests can run without a sound server. A host
 * hands out its devices, a device builds streams, and each successful build leaves a shared record
 * holding the callbacks it was given. The test sends buffers or errors through that record, which
 * outlives the stream, so it can still be examined after the stream has been destroyed.
 */
#pragma once
// A scripted audio layer: devices with names (or unreadable ones), default configurations and
// build/play outcomes; streams that record their callbacks so a test can deliver buffers.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace ulo_test {

namespace pa = ulo::platform::audio;

// What one built stream left behind: its callbacks, and whether it plays or has been dropped.
struct FakeStreamState {
  // Guards the callbacks and is held while one runs. It is not recursive, so a callback must not
  // destroy its own stream.
  std::mutex m;
  pa::DataCallback data;
  pa::ErrorCallback error;
  pa::StreamConfig config;
  std::atomic<bool> playing{false};
  std::atomic<bool> dropped{false};

  // Delivers one buffer as the layer's thread would.
  template <class T>
  void deliver(pa::SampleFormat f, const std::vector<T>& samples) {
    std::lock_guard l(m);
    // Once the stream is dropped, a late delivery does nothing. The size counts single samples,
    // not frames or bytes.
    if (data && !dropped) data(pa::InputData{f, samples.data(), samples.size()});
  }
  void fail(const std::string& text) {
    std::lock_guard l(m);
    if (error) error(pa::audio_error(pa::AudioStep::Stream, pa::AudioCategory::DeviceNotAvailable, text));
  }
};

class FakeStream : public pa::InputStream {
public:
  FakeStream(std::shared_ptr<FakeStreamState> s, std::optional<ulo::Error> play_error)
      : s_(std::move(s)), play_error_(std::move(play_error)) {}
  // Takes the same lock as deliver and fail, so it waits for a running callback, and none starts
  // after it returns.
  ~FakeStream() override {
    std::lock_guard l(s_->m);
    s_->dropped = true;
    s_->playing = false;
    s_->data = nullptr;  // the callbacks (and the consumer in them) go with the stream
    s_->error = nullptr;
  }
  ulo::Result<void> play() override {
    // A scripted error is returned on each call and leaves playing false.
    if (play_error_) return *play_error_;
    s_->playing = true;
    return {};
  }

private:
  std::shared_ptr<FakeStreamState> s_;
  std::optional<ulo::Error> play_error_;
};

class FakeDevice : public pa::InputDevice {
public:
  std::optional<std::string> name_;  // none: unreadable
  ulo::Result<pa::StreamConfig> config_ = pa::StreamConfig{16000, 1, pa::SampleFormat::I16};
  std::optional<ulo::Error> build_error_;
  std::optional<ulo::Error> play_error_;
  mutable std::mutex m;
  // Grows with each successful build, also through the const build_input_stream, and keeps the
  // records of dropped streams.
  mutable std::vector<std::shared_ptr<FakeStreamState>> streams;

  explicit FakeDevice(std::optional<std::string> name) : name_(std::move(name)) {}

  ulo::Result<std::string> name() const override {
    if (!name_) return pa::audio_error(pa::AudioStep::DeviceName, pa::AudioCategory::BackendSpecific, "no name");
    return *name_;
  }
  ulo::Result<pa::StreamConfig> default_input_config() const override { return config_; }
  ulo::Result<std::unique_ptr<pa::InputStream>> build_input_stream(const pa::StreamConfig& c, pa::DataCallback data,
                                                                   pa::ErrorCallback error) const override {
    // A scripted failure returns before anything is recorded, so built() counts only the streams
    // that were made.
    if (build_error_) return *build_error_;
    auto s = std::make_shared<FakeStreamState>();
    s->data = std::move(data);
    s->error = std::move(error);
    s->config = c;
    std::lock_guard l(m);
    streams.push_back(s);
    // The stream gets its own copy of the play error, so a later change affects only streams built
    // after it.
    return std::unique_ptr<pa::InputStream>(std::make_unique<FakeStream>(s, play_error_));
  }
  std::shared_ptr<FakeStreamState> last_stream() const {
    std::lock_guard l(m);
    return streams.empty() ? nullptr : streams.back();
  }
  std::size_t built() const {
    std::lock_guard l(m);
    return streams.size();
  }
};

class FakeHost : public pa::AudioHost {
public:
  std::shared_ptr<FakeDevice> add(std::optional<std::string> name) {
    auto d = std::make_shared<FakeDevice>(std::move(name));
    std::lock_guard l(m_);
    devices_.push_back(d);
    return d;
  }
  // The default is kept apart from the list: it need not be among the devices, and set_devices
  // leaves it alone.
  void set_default(std::shared_ptr<FakeDevice> d) {
    std::lock_guard l(m_);
    default_ = std::move(d);
  }
  void set_devices(std::vector<std::shared_ptr<FakeDevice>> d) {
    std::lock_guard l(m_);
    devices_ = std::move(d);
  }
  void fail_listing(bool on) {
    std::lock_guard l(m_);
    fail_listing_ = on;
  }
  ulo::Result<std::vector<pa::DevicePtr>> input_devices() const override {
    std::lock_guard l(m_);
    // Only the listing fails; default_input_device still answers.
    if (fail_listing_)
      return pa::audio_error(pa::AudioStep::ListDevices, pa::AudioCategory::BackendSpecific, "no server");
    return std::vector<pa::DevicePtr>(devices_.begin(), devices_.end());
  }
  std::optional<pa::DevicePtr> default_input_device() const override {
    std::lock_guard l(m_);
    // No default is reported as an empty optional, not as an optional holding a null pointer.
    if (!default_) return std::nullopt;
    return default_;
  }

private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_;
  bool fail_listing_ = false;
};

}  // namespace ulo_test
