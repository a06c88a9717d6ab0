#pragma once
// What the program sends to the server over a link: `LinkFrame`, the sending handle `LinkHandle`
// and the `ReleaseGuard` of a frame hold. Namespace ulo_lib::link.
//
// A handle is the sending end of one link's unbounded outgoing queue plus a shared list of held
// frames. Copies of a handle are the same link. While a hold is on, sent frames collect in the
// held list; a release puts them on the queue in order. `send`, `hold` and `release` all work
// under the one `held` lock and put frames on the queue while holding it, so the queue (and the
// server) sees frames in the order they were sent, with or without a hold in between.
//
//   auto [link, rx] = new_link_queue();         // what start_link does (fakes use it too)
//   link.send(LinkFrame::text(R"({"type":"end"})"));
//   {
//     ReleaseGuard g = link.hold(3s);            // frames collect ...
//     link.send(LinkFrame::audio({1, -2}));
//   }                                            // ... and go out here (or after 3 s)
//
// No Asio or Beast in here: this header is included by the core, the audio sender and the shell.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace ulo_lib::link {

// One WebSocket message: text or binary, with its payload bytes.
struct WsMessage {
  bool binary = false;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

// One outgoing frame: PCM samples (mono, signed 16-bit; the rate is announced separately) or a
// text, as a rule one JSON object.
struct LinkFrame {
  struct Audio {
    std::vector<std::int16_t> samples;
    bool operator==(const Audio&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  std::variant<Audio, Text> value;

  static LinkFrame audio(std::vector<std::int16_t> samples) { return {Audio{std::move(samples)}}; }
  static LinkFrame text(std::string text) { return {Text{std::move(text)}}; }

  bool is_text() const { return std::holds_alternative<Text>(value); }
  // The text of a Text frame; nullptr for audio.
  const std::string* text_ptr() const {
    auto* t = std::get_if<Text>(&value);
    return t ? &t->text : nullptr;
  }

  // One WebSocket message: a Text frame as a text message; an Audio frame as a binary message of
  // 2 bytes per sample, little-endian, in sample order (empty samples: an empty binary message).
  WsMessage to_message() const;

  bool operator==(const LinkFrame&) const = default;
};

// The list of held frames: none = no hold on; a list (maybe empty) = a hold is on.
struct HeldFrames {
  std::mutex m;
  std::optional<std::vector<LinkFrame>> frames;
};

class ReleaseGuard;

class LinkHandle {
public:
  // An empty handle: sends are dropped. Real handles come from `start_link`,
  // `start_meeting_link` or `new_link_queue`.
  LinkHandle() = default;
  LinkHandle(ulo::rt::Sender<LinkFrame> tx, std::shared_ptr<HeldFrames> held, ulo::rt::StopSignal ended = {},
             ulo::rt::StopSignal finishing = {})
      : tx_(std::move(tx)), held_(std::move(held)), ended_(std::move(ended)), finishing_(std::move(finishing)) {}

  // Queues the frame (or appends it to the held list while a hold is on). Never waits for the
  // link; a frame for a link whose task has ended is dropped without a report.
  void send(LinkFrame frame) const;

  // Starts a hold of at most `d` (a second hold discards the frames of the first) and returns the
  // guard whose destruction releases it. A timer task releases after `d`; it keeps only weak
  // references, so it neither keeps the link open nor the held list alive, and it runs in the
  // caller's group (`rt::spawn_beside`).
  [[nodiscard]] ReleaseGuard hold(std::chrono::milliseconds d) const;

  // Ends the hold, if one is on, and queues the held frames in order. Does nothing without a hold.
  void release() const;

  // Ends the link now, for every copy of this handle: frames not yet written are not sent,
  // nothing more is read or passed on, and the connection closes (with its close message).
  // Dropping the handles only ends the outgoing queue; the link then reads on.
  void close() const { ended_.raise(); }
  // Raised by `close`; the link's task watches it.
  const ulo::rt::StopSignal& ended() const { return ended_; }

  // Ends the link as `close` does, but only once the frames already sent are written (a hold
  // that is on is released first): the program's end, where the last frames (a meeting's end)
  // must still reach the server before the close message. Frames sent afterwards may be dropped.
  void close_after_sent() const {
    release();
    finishing_.raise();
  }
  // Raised by `close_after_sent`; the link's task watches it.
  const ulo::rt::StopSignal& finishing() const { return finishing_; }

  bool valid() const { return tx_.valid(); }
  // True when the link's task has ended (sends are dropped).
  bool is_closed() const { return tx_.is_closed(); }
  // True while a hold is on.
  bool holding() const;

  const ulo::rt::Sender<LinkFrame>& sender() const { return tx_; }
  const std::shared_ptr<HeldFrames>& held() const { return held_; }

private:
  ulo::rt::Sender<LinkFrame> tx_;
  std::shared_ptr<HeldFrames> held_;
  ulo::rt::StopSignal ended_;
  ulo::rt::StopSignal finishing_;
};

// Releases the hold it was made for when destroyed, then drops its copy of the handle.
class ReleaseGuard {
public:
  ReleaseGuard() = default;
  explicit ReleaseGuard(LinkHandle h) : h_(std::move(h)) {}
  ReleaseGuard(ReleaseGuard&& o) noexcept : h_(std::exchange(o.h_, std::nullopt)) {}
  ReleaseGuard& operator=(ReleaseGuard&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, std::nullopt);
    }
    return *this;
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() { reset(); }
  // Releases now (what destruction does); later calls do nothing.
  void reset() {
    if (h_) {
      h_->release();
      h_.reset();
    }
  }

private:
  std::optional<LinkHandle> h_;
};

// A hold's release on the calling thread, which it blocks: sleeps `d` on the runtime's clock (so a
// paused test clock drives it), then releases through the weak references when both still lead
// somewhere. A hold itself never blocks a thread: it runs `release_task`.
void release_after(ulo::rt::WeakSender<LinkFrame> tx, std::weak_ptr<HeldFrames> held, std::chrono::milliseconds d);
// The same with the deadline fixed by the caller.
void release_at(ulo::rt::WeakSender<LinkFrame> tx, std::weak_ptr<HeldFrames> held, ulo::rt::Clock::time_point deadline);
// The timer task of a hold (`hold` fixes the deadline when the hold starts): the same on a worker,
// without a thread of its own; it ends without releasing when its stop signal (its group's, else
// the runtime's) rises first.
ulo::rt::Task<void> release_task(ulo::rt::WeakSender<LinkFrame> tx, std::weak_ptr<HeldFrames> held,
                                 ulo::rt::Clock::time_point deadline);

// A new outgoing queue: the handle (no hold on) and the receiving end for the link's task.
std::pair<LinkHandle, ulo::rt::Receiver<LinkFrame>> new_link_queue();

}  // namespace ulo_lib::link
