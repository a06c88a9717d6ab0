#pragma once
// The voice path between the capture callback and the server link: `on_mic_chunk` (the chunk
// consumer: level, "ulo:mic", hand-off) and `run_audio_sender` (the sender thread: voice gate,
// audio frames, the rate announcement and the pause/over texts). Namespace ulo_lib.
//
// The main loop's StartCapture effect, in order (what `start_voice_capture` does after the loop
// reset the peak level):
//   auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
//   spawn_audio_sender(owner, std::move(rx), current_link);     // a thread of `owner`
//   auto stop = audio::spawn_capture_thread(owner, chosen_microphone,
//                                           make_mic_consumer(app, std::move(tx), peak));
// Capture's end closes the chunk channel, which ends the sender thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/chunk.hpp"
#include "gate/gate.hpp"
#include "lib/app.hpp"
#include "link/frames.hpp"
#include "runtime/channel.hpp"

namespace ulo_lib {

using audio::MicChunk;

// The highest chunk level of the current capture: written by the capture callback, reset and
// read by the main loop.
class PeakLevel {
public:
  void reset() {
    std::lock_guard l(m_);
    v_ = 0.0f;
  }
  float get() const {
    std::lock_guard l(m_);
    return v_;
  }
  // Stores `level` when it is greater than the value held.
  void raise(float level) {
    std::lock_guard l(m_);
    if (level > v_) v_ = level;
  }

private:
  mutable std::mutex m_;
  float v_ = 0.0f;
};

// What the consumer owns: the application handle, the sending end of the chunk channel and the
// peak level shared with the main loop.
struct MicContext {
  App app;
  ulo::rt::Sender<MicChunk> tx;
  std::shared_ptr<PeakLevel> peak;
};

// Root mean square of the samples / 32767 (64-bit sums), 0 for none.
float chunk_level(const std::vector<std::int16_t>& samples);
// The samples as little-endian 16-bit bytes, in standard base64 with padding.
std::string pcm_le_base64(const std::vector<std::int16_t>& samples);

// The chunk consumer: raises the peak level, emits "ulo:mic" {"data","rate"} with the chosen copy
// and passes the chunk on (dropped when the sender thread has gone).
void on_mic_chunk(MicContext& ctx, MicChunk chunk);
// A consumer for `spawn_capture_thread` built on `on_mic_chunk`.
audio::ChunkConsumer make_mic_consumer(App app, ulo::rt::Sender<MicChunk> tx, std::shared_ptr<PeakLevel> peak);

// Where the sender's frames go: a link's `send`. Tests may pass any sink.
using FrameSink = std::function<void(link::LinkFrame)>;
// Builds the voice model of one sender thread (the real one: `gate::load_voice_model_apart`, the
// model in a helper process that ends with the turn).
using ModelFactory = std::function<ulo::Result<std::unique_ptr<gate::VoiceModel>>()>;

// The sender thread's body: returns when the chunk channel has closed. Without a link every chunk
// is received and dropped. When the model cannot be built the gate is off and every chunk goes
// out whole.
void run_audio_sender(ulo::rt::Receiver<MicChunk> rx, std::optional<link::LinkHandle> link);
void run_audio_sender(ulo::rt::Receiver<MicChunk> rx, std::optional<FrameSink> sink, const ModelFactory& make_model);

// Starts `run_audio_sender` on a thread of `owner`, with the voice model built by `make_model` (the
// voice model's helper, or a test's scripted model). False when the thread cannot start (the channel's receiving end is
// then dropped, so chunks are dropped at the sender side).
bool spawn_audio_sender(ulo::rt::ThreadSet& owner, ulo::rt::Receiver<MicChunk> rx, std::optional<link::LinkHandle> link,
                        ModelFactory make_model);

// The whole start of one listening turn's voice path: a new chunk channel, the sender thread
// with `link`, and the capture thread on `microphone` with a consumer built on `on_mic_chunk`,
// both threads of `owner`; blocks until the stream plays or failed. The core's `start_capture`
// seam wraps it.
ulo::Result<audio::CaptureStop> start_voice_capture(ulo::rt::ThreadSet& owner, App app,
                                                    std::optional<link::LinkHandle> link,
                                                    std::optional<std::string> microphone,
                                                    std::shared_ptr<PeakLevel> peak, ModelFactory make_model);

}  // namespace ulo_lib
