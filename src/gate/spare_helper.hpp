#pragma once
// The voice model's helper started ahead of the turn that needs it. Starting the helper and
// loading ONNX Runtime and the model takes longer than the gate's first three frames (96 ms), so
// a helper started at the key keeps the turn's first frames waiting. A helper started when a turn
// ends is ready by the next key; it holds ONNX Runtime's memory meanwhile, so it is kept for a
// while only, and the turn after that starts its own.
//
// `spare_step` is the rule; `SpareHelper` carries it out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "gate/model_helper.hpp"
#include "runtime/async.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib::gate {

// How long a helper started at a turn's end is kept unused: long enough for the next question of
// a conversation, short enough that the program at rest holds no ONNX Runtime (some 34 MB, most of
// what the program may hold above a bare web view).
inline constexpr std::chrono::seconds kSpareKept{30};

enum class SpareMoment {
  TurnStarts,  // a turn's capture is being opened: its model is wanted now
  TurnEnded,   // a turn's capture stopped
  Look,        // the time a kept helper was kept until may have come
  Quit,        // the program is ending: nothing more is started
};

struct SpareState {
  bool held = false;                   // a helper started ahead and not yet taken
  ulo::rt::Clock::time_point until{};  // when a held one is let go
  bool quitting = false;
  bool operator==(const SpareState&) const = default;
};

// What to do at one moment, in this order: drop the held helper, hand it to the turn, start one
// to keep; then come back with Look at `look_at`.
struct SpareMove {
  bool drop = false;
  bool take = false;  // else a turn starting now starts a helper of its own
  bool start = false;
  std::optional<ulo::rt::Clock::time_point> look_at;
  bool operator==(const SpareMove&) const = default;
};

struct SpareStep {
  SpareState state;
  SpareMove move;
};

SpareStep spare_step(SpareState state, SpareMoment moment, ulo::rt::Clock::time_point now,
                     std::chrono::seconds kept = kSpareKept);

// Keeps at most one helper started ahead. Safe from any thread; `take` and the starts block
// (run them off the runtime's workers); `turn_ended` and `quit` do not.
class SpareHelper : public std::enable_shared_from_this<SpareHelper> {
public:
  using Starter = std::function<ulo::Result<StartedHelper>()>;
  static std::shared_ptr<SpareHelper> make(Starter start = &start_voice_model_helper,
                                           std::chrono::seconds kept = kSpareKept);
  ~SpareHelper();

  // The turn's model: from the held helper (started earlier, perhaps still loading) or, with
  // none or one that failed, from a new one. Blocks until the helper is ready.
  ulo::Result<std::unique_ptr<VoiceModel>> take();
  // A turn's capture stopped: a helper is started on the blocking pool to be kept.
  void turn_ended();
  // Nothing more is started; the held helper, if any, ends.
  void quit();

  bool holds() const;

private:
  SpareHelper(Starter start, std::chrono::seconds kept) : start_(std::move(start)), kept_(kept) {}
  // Steps the rule and carries out its move; gives the held helper when the move takes it.
  std::optional<StartedHelper> at(SpareMoment moment);
  void look_later(ulo::rt::Clock::time_point at);

  Starter start_;
  std::chrono::seconds kept_;
  mutable std::mutex m_;
  SpareState state_;
  std::optional<StartedHelper> held_;
  // The look timers and the blocking starts and ends; `quit` stops it.
  ulo::rt::TaskGroup tasks_;
};

}  // namespace ulo_lib::gate
