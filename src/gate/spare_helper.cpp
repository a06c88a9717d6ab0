#include "gate/spare_helper.hpp"

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib::gate {

namespace rt = ulo::rt;
namespace log = ulo::log;

SpareStep spare_step(SpareState s, SpareMoment moment, rt::Clock::time_point now, std::chrono::seconds kept) {
  SpareMove move;
  if (s.quitting) return {s, move};
  switch (moment) {
    case SpareMoment::TurnStarts:
      // The turn's model wants its own fresh state: the held helper is the turn's, and the next
      // one is started when this turn ends.
      if (s.held) {
        move.take = true;
        s.held = false;
      }
      break;
    case SpareMoment::TurnEnded:
      if (!s.held) {
        move.start = true;
        s.held = true;
      }
      s.until = now + kept;
      move.look_at = s.until;
      break;
    case SpareMoment::Look:
      if (!s.held) break;
      if (now >= s.until) {
        move.drop = true;
        s.held = false;
      } else {
        move.look_at = s.until;  // a later turn's end kept it longer
      }
      break;
    case SpareMoment::Quit:
      move.drop = s.held;
      s.held = false;
      s.quitting = true;
      break;
  }
  return {s, move};
}

std::shared_ptr<SpareHelper> SpareHelper::make(Starter start, std::chrono::seconds kept) {
  return std::shared_ptr<SpareHelper>(new SpareHelper(std::move(start), kept));
}

SpareHelper::~SpareHelper() = default;

bool SpareHelper::holds() const {
  std::lock_guard l(m_);
  return held_.has_value();
}

std::optional<StartedHelper> SpareHelper::at(SpareMoment moment) {
  std::optional<StartedHelper> dropped;
  std::optional<StartedHelper> taken;
  std::optional<rt::Clock::time_point> look_at;
  // A turn's end that comes while the program ends starts nothing.
  if (moment == SpareMoment::TurnEnded && rt::stop_signal().raised()) moment = SpareMoment::Quit;
  {
    std::lock_guard l(m_);
    auto step = spare_step(state_, moment, rt::now(), kept_);
    state_ = step.state;
    look_at = step.move.look_at;
    if ((step.move.drop || step.move.take) && held_) {
      (step.move.take ? taken : dropped).emplace(std::move(*held_));
      held_.reset();
    }
    if (step.move.start) {
      // Only the process's start happens here (no wait for its load): the rule's state and what
      // is held stay one.
      auto started = start_ ? start_() : ulo::Result<StartedHelper>(ulo::Error("no starter"));
      if (started) {
        held_.emplace(std::move(*started));
      } else {
        state_.held = false;
        look_at.reset();
        log::warn(log::kGate, "the voice model's helper was not started ahead: {}", started.error().message());
      }
    }
  }
  // A dropped helper is waited for as it ends: outside the lock.
  dropped.reset();
  if (look_at) look_later(*look_at);
  return taken;
}

void SpareHelper::look_later(rt::Clock::time_point when) {
  std::weak_ptr<SpareHelper> weak = weak_from_this();
  (void)tasks_.spawn([weak, when]() -> rt::Task<void> {
    auto nap = rt::until_stopped(rt::sleep_until(when), rt::stop_signal());
    if (!co_await nap) co_return;  // quit, or the runtime is ending: the helper goes with its holder
    if (auto self = weak.lock()) {
      // Ending the helper waits for it: not on a worker.
      (void)self->tasks_.spawn_blocking([self] { (void)self->at(SpareMoment::Look); });
    }
  });
}

ulo::Result<std::unique_ptr<VoiceModel>> SpareHelper::take() {
  const auto asked = rt::now();
  auto ready = [&](std::string_view which) {
    log::info(log::kGate, "voice model ready {} ms after the turn asked for it ({})",
              std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - asked).count(), which);
  };
  if (auto held = at(SpareMoment::TurnStarts)) {
    auto model = ready_voice_model(std::move(*held));
    if (model) {
      ready("started ahead");
      return model;
    }
    // One started a while ago may have gone meanwhile: the turn starts its own as it would have.
    log::warn(log::kGate, "the voice model's helper started ahead is not ready: {}", model.error().message());
  }
  auto started = start_ ? start_() : ulo::Result<StartedHelper>(ulo::Error("no starter"));
  if (!started) return started.error();
  auto model = ready_voice_model(std::move(*started));
  if (model) ready("started now");
  return model;
}

void SpareHelper::turn_ended() {
  if (rt::stop_signal().raised()) {
    quit();
    return;
  }
  auto self = shared_from_this();
  (void)tasks_.spawn_blocking([self] { (void)self->at(SpareMoment::TurnEnded); });
}

void SpareHelper::quit() {
  auto held = std::make_shared<std::optional<StartedHelper>>();
  {
    std::lock_guard l(m_);
    auto step = spare_step(state_, SpareMoment::Quit, rt::now(), kept_);
    state_ = step.state;
    if (step.move.drop && held_) {
      held->emplace(std::move(*held_));
      held_.reset();
    }
  }
  // The timers' waits end; the jobs are not cut short (quit never waits for them: the blocking
  // pool's end does).
  tasks_.stop();
  // Its end is waited for: off the caller's thread, which may be a worker.
  if (*held) (void)tasks_.spawn_blocking([held] { held->reset(); });
}

}  // namespace ulo_lib::gate
