/*
 * Cuts incoming audio into 512-sample frames, scores each with the model and passes on only the
 * stretches around speech. The audio arrives both at 16 kHz and at the device rate, and each frame
 * keeps its share of both through pre-roll and output. Leftover samples and counters stay in the
 * object, so a frame or a run of silence may span several pushes.
 */
#include "gate/gate.hpp"

#include <cmath>

#include "runtime/log.hpp"

namespace ulo_lib::gate {

namespace log = ulo::log;

GateOutput VoiceGate::push(std::span<const std::int16_t> pcm16k, std::span<const std::int16_t> native,
                           std::uint32_t rate) {
  pending16k_.insert(pending16k_.end(), pcm16k.begin(), pcm16k.end());
  pending_native_.insert(pending_native_.end(), native.begin(), native.end());
  const bool no_native = native.empty();

  GateOutput out;
  std::size_t taken16k = 0;  // frames are taken from the front; erased once at the end
  std::size_t taken_native = 0;
  // At 48000 Hz a frame owes 1536 device samples; at 44100 Hz it owes 1411.2, so 1411 are taken
  // and 0.2 stays in carry_.
  const double per_frame = static_cast<double>(rate) * static_cast<double>(kFrame) / 16000.0;

  while (pending16k_.size() - taken16k >= kFrame) {
    std::span<const std::int16_t, kFrame> frame(pending16k_.data() + taken16k, kFrame);
    taken16k += kFrame;

    carry_ += per_frame;
    const std::size_t left = pending_native_.size() - taken_native;
    const auto owed = static_cast<std::size_t>(std::floor(carry_));
    // When device samples lag behind, the shortfall stays in carry_ and later frames take more.
    const std::size_t n = std::min(left, owed);
    carry_ -= static_cast<double>(n);
    std::span<const std::int16_t> part(pending_native_.data() + taken_native, n);
    taken_native += n;
    // With no device samples coming in or left over, the debt is dropped, or it would grow with
    // every frame.
    if (no_native && pending_native_.size() == taken_native) carry_ = 0.0;

    const float p = model_->probability(frame);
    const bool speech = p >= kSpeech;

    if (speech) {
      quiet_frames_ = 0;
      finish_reported_ = false;
    } else {
      ++quiet_frames_;
      // The flag starts true and only speech clears it, so silence before the first speech reports
      // nothing.
      if (quiet_frames_ >= kFinishedAfter && !finish_reported_) {
        finish_reported_ = true;
        out.event = GateEvent::SpeakerFinished;
        log::info(log::kGate, "the speaker finished");
      }
    }

    if (open_) {
      streak_ = speech ? 0 : streak_ + 1;
      out.pcm16k.insert(out.pcm16k.end(), frame.begin(), frame.end());
      out.native.insert(out.native.end(), part.begin(), part.end());
      ++open_frames_;
      if (streak_ > kShutAfter - 1) {
        log::info(log::kGate, "voice gate shut, {} ms sent", open_frames_ * kFrameMs);
        open_ = false;
        if (out.event != GateEvent::SpeakerFinished) out.event = GateEvent::Shut;
        streak_ = 0;
        open_frames_ = 0;
      }
    } else {
      preroll_.push_back(Pair{std::vector<std::int16_t>(frame.begin(), frame.end()),
                              std::vector<std::int16_t>(part.begin(), part.end())});
      while (preroll_.size() > kPreroll) preroll_.pop_front();
      streak_ = speech ? streak_ + 1 : 0;
      if (streak_ >= kOpenAfter) {
        log::info(log::kGate, "voice gate open");
        open_ = true;
        streak_ = 0;
        // The pre-roll already holds the speech frames that opened the gate: of ten kept, three
        // are those and seven came before.
        open_frames_ = preroll_.size();
        for (auto& pair : preroll_) {
          out.pcm16k.insert(out.pcm16k.end(), pair.frame.begin(), pair.frame.end());
          out.native.insert(out.native.end(), pair.native.begin(), pair.native.end());
        }
        preroll_.clear();
      }
    }
  }
  pending16k_.erase(pending16k_.begin(), pending16k_.begin() + static_cast<std::ptrdiff_t>(taken16k));
  pending_native_.erase(pending_native_.begin(), pending_native_.begin() + static_cast<std::ptrdiff_t>(taken_native));
  return out;
}

}  // namespace ulo_lib::gate
