/*
 * Carries microphone chunks from the capture callback to the server link over an unbounded
 * channel, so that the voice model and the link's sends run on a thread of their own. The callback
 * side measures a chunk, shows it to the page and queues it. The sender side builds the model
 * first, then drains the queue through the gate until the sending end is gone. That end lives
 * inside the consumer closure, so letting go of the consumer is what ends the sender.
 */
#include "lib/voice/sender.hpp"

#include <cmath>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "gate/apart.hpp"
#include "lib/base/page_events.hpp"
#include "runtime/encoding.hpp"
#include "runtime/log.hpp"
#include "runtime/memory.hpp"
#include "runtime/panic.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib {

namespace log = ulo::log;
using link::LinkFrame;

float chunk_level(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (auto s : samples) {
    // A sample of 32767 gives 1.0 and -32768 slightly more, since nothing clamps the result. For
    // {32767, 0} the mean square is 0.5 and the level about 0.707.
    const double x = static_cast<double>(s) / 32767.0;
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::string pcm_le_base64(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  bytes.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Unsigned first, so the shift brings down the plain high byte: -2 becomes 0xFFFE and is
    // stored as FE FF, whatever the host's byte order.
    const auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return ulo::enc::base64_encode(bytes);
}

void on_mic_chunk(MicContext& ctx, MicChunk chunk) {
  // `copy` may refer into `chunk`, so the chunk is moved away only as the last step.
  const auto& copy = chunk.chosen();
  const float level = chunk_level(copy);
  if (ctx.peak) ctx.peak->raise(level);
  if (ctx.app) {
    ctx.app->emit(event::mic, payload::mic_chunk(pcm_le_base64(copy), chunk.chosen_rate()));
  }
  (void)ctx.tx.try_send(std::move(chunk));  // refused once the sender thread has gone
}

audio::ChunkConsumer make_mic_consumer(App app, ulo::rt::Sender<MicChunk> tx, std::shared_ptr<PeakLevel> peak) {
  // Copies of the closure share this one context, and with it the single sending end.
  auto ctx = std::make_shared<MicContext>(MicContext{std::move(app), std::move(tx), std::move(peak)});
  return [ctx](MicChunk chunk) { on_mic_chunk(*ctx, std::move(chunk)); };
}

void run_audio_sender(ulo::rt::Receiver<MicChunk> rx, std::optional<FrameSink> sink, const ModelFactory& make_model) {
  std::optional<gate::VoiceGate> gate;
  {
    auto model =
        make_model ? make_model() : ulo::Result<std::unique_ptr<gate::VoiceModel>>(ulo::Error("no voice model"));
    // A factory can fail with an error or succeed with a null pointer; both leave `gate` empty.
    if (model && *model) {
      gate.emplace(std::move(*model));
    } else {
      ulo::Error e = model ? ulo::Error("no voice model") : model.error();
      log::error(log::kCore, "voice gate off, every sound is sent: {:?}", e.context("loading the voice model"));
    }
  }

  bool announced = false;
  while (auto chunk = rx.recv_blocking()) {
    // An empty function counts as no sink too, since calling it would throw. Receiving goes on, so
    // the queue does not grow.
    if (!sink || !*sink) continue;
    const FrameSink& send = *sink;
    // Above 16000 Hz the native copy is sent, otherwise the 16 kHz one. At 48000 the rate text
    // goes out once, ahead of the first audio frame, even while the gate still holds the sound
    // back.
    const bool fast = chunk->rate > 16000;
    if (fast && !announced) {
      log::info(log::kCore, "the audio goes at the microphone's {} Hz", chunk->rate);
      send(LinkFrame::text(fmt::format(R"({{"type":"audio","rate":{}}})", chunk->rate)));
      announced = true;
    }
    if (!gate) {
      send(LinkFrame::audio(std::move(fast ? chunk->native : chunk->pcm16k)));
      continue;
    }
    // A named empty vector lets the conditional below yield a reference instead of copying the
    // native samples.
    static const std::vector<std::int16_t> none;
    auto out = gate->push(chunk->pcm16k, fast ? chunk->native : none, chunk->rate);
    auto& pcm = fast ? out.native : out.pcm16k;
    if (!pcm.empty()) send(LinkFrame::audio(std::move(pcm)));
    // The audio let through by this push has gone out already, so the pause follows the last sound
    // it belongs to.
    if (out.event == gate::GateEvent::Shut) {
      send(LinkFrame::text(R"({"type":"pause"})"));
    } else if (out.event == gate::GateEvent::SpeakerFinished) {
      send(LinkFrame::text(R"({"type":"pause"})"));
      send(LinkFrame::text(R"({"type":"over"})"));
    }
  }
  // The channel closed: samples short of a frame and the pre-roll go with the gate, unsent.
}

namespace {
std::optional<FrameSink> sink_of(std::optional<link::LinkHandle> link) {
  if (!link) return std::nullopt;
  return FrameSink([l = std::move(*link)](LinkFrame f) { l.send(std::move(f)); });
}
}  // namespace

void run_audio_sender(ulo::rt::Receiver<MicChunk> rx, std::optional<link::LinkHandle> link) {
  run_audio_sender(std::move(rx), sink_of(std::move(link)), &gate::load_voice_model_apart);
}

bool spawn_audio_sender(ulo::rt::ThreadSet& owner, ulo::rt::Receiver<MicChunk> rx,
                        std::optional<link::LinkHandle> link, ModelFactory make_model) {
  try {
    owner.start([rx = std::move(rx), link = std::move(link), make_model = std::move(make_model)](std::stop_token) mutable {
      try {
        // The receiver and the sink are moved into the call, so they are gone, like the gate,
        // before the memory is given back.
        run_audio_sender(std::move(rx), sink_of(std::move(link)), make_model);
        // The voice model and the turn's audio are gone: their pages go back to the system.
        ulo::rt::give_back_memory();
      } catch (...) {
        ulo::rt::work_failed(log::kCore, "audio sender", std::current_exception());
      }
    });
    return true;
  } catch (const std::system_error& e) {
    log::error(log::kCore, "no audio sender: {}", e.what());
    return false;
  }
}

}  // namespace ulo_lib

namespace ulo_lib {

ulo::Result<audio::CaptureStop> start_voice_capture(ulo::rt::ThreadSet& owner, App app,
                                                    std::optional<link::LinkHandle> link,
                                                    std::optional<std::string> microphone,
                                                    std::shared_ptr<PeakLevel> peak, ModelFactory make_model) {
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  // Started before the capture, so a receiver is there for the first chunk; chunks that arrive
  // while the model loads wait in the channel.
  spawn_audio_sender(owner, std::move(rx), std::move(link), std::move(make_model));
  return audio::spawn_capture_thread(owner, std::move(microphone),
                                     make_mic_consumer(std::move(app), std::move(tx), std::move(peak)));
}

}  // namespace ulo_lib
