// Link handle and frame holding.
#include "link/frames.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib::link {

WsMessage LinkFrame::to_message() const {
  if (auto* t = std::get_if<Text>(&value)) return WsMessage{false, t->text};
  const auto& s = std::get<Audio>(value).samples;
  std::string bytes;
  bytes.resize(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<std::uint16_t>(s[i]);
    bytes[2 * i] = static_cast<char>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return WsMessage{true, std::move(bytes)};
}

void LinkHandle::send(LinkFrame frame) const {
  if (!held_) return;
  std::lock_guard l(held_->m);
  if (held_->frames) {
    held_->frames->push_back(std::move(frame));
    return;
  }
  // Queued under the lock, so a release running on another thread cannot overtake this frame.
  (void)tx_.try_send(std::move(frame));
}

ReleaseGuard LinkHandle::hold(std::chrono::milliseconds d) const {
  if (!held_) return ReleaseGuard(*this);
  {
    std::lock_guard l(held_->m);
    held_->frames.emplace();  // a hold already on loses what it held
  }
  // The deadline is taken now, not when the timer task gets to run. The task holds only weak
  // references, belongs to the caller's group (the main loop's) and ends early when that stops.
  auto deadline = ulo::rt::now() + d;
  (void)ulo::rt::spawn_beside([tx = tx_.downgrade(), held = std::weak_ptr<HeldFrames>(held_), deadline]() {
    return release_task(tx, held, deadline);
  });
  return ReleaseGuard(*this);
}

void LinkHandle::release() const {
  if (!held_) return;
  std::lock_guard l(held_->m);
  if (!held_->frames) return;
  auto frames = std::move(*held_->frames);
  held_->frames.reset();
  // Frames after a refused one are refused as well (the queue stays closed); try each in turn.
  for (auto& f : frames) (void)tx_.try_send(std::move(f));
}

bool LinkHandle::holding() const {
  if (!held_) return false;
  std::lock_guard l(held_->m);
  return held_->frames.has_value();
}

void release_after(ulo::rt::WeakSender<LinkFrame> tx, std::weak_ptr<HeldFrames> held, std::chrono::milliseconds d) {
  release_at(std::move(tx), std::move(held), ulo::rt::now() + d);
}

namespace {
void release_through(const ulo::rt::WeakSender<LinkFrame>& tx, const std::weak_ptr<HeldFrames>& held) {
  auto strong_tx = tx.upgrade();
  auto strong_held = held.lock();
  if (!strong_tx || !strong_held) return;
  LinkHandle h(std::move(*strong_tx), std::move(strong_held));
  h.release();
}
}  // namespace

void release_at(ulo::rt::WeakSender<LinkFrame> tx, std::weak_ptr<HeldFrames> held,
                ulo::rt::Clock::time_point deadline) {
  ulo::rt::block_poll(ulo::rt::sleep_until(deadline));
  release_through(tx, held);
}

ulo::rt::Task<void> release_task(ulo::rt::WeakSender<LinkFrame> tx, std::weak_ptr<HeldFrames> held,
                                 ulo::rt::Clock::time_point deadline) {
  auto wait = ulo::rt::select(ulo::rt::sleep_until(deadline), ulo::rt::stop_signal().stopped());
  auto woke = co_await wait;
  if (woke.index() != 0) co_return;  // its owner is stopping
  release_through(tx, held);
}

std::pair<LinkHandle, ulo::rt::Receiver<LinkFrame>> new_link_queue() {
  auto [tx, rx] = ulo::rt::unbounded_channel<LinkFrame>();
  return {LinkHandle(std::move(tx), std::make_shared<HeldFrames>()), std::move(rx)};
}

}  // namespace ulo_lib::link
