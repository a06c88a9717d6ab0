#pragma once
// The main loop: the only code that changes the turn. It takes `Msg` from the main queue one at a
// time, drops stale generations, handles the listen key without a session, steps the turn, brings
// the shared flags in line, and carries out the effects in order.
//
// The loop reaches the link, the microphone, the shell and sign-in only through `LoopSeams`, so
// tests drive it with fakes and the real parts plug in without changing the loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/core/state.hpp"
#include "lib/turn/turn.hpp"
#include "link/frames.hpp"
#include "link/link.hpp"
#include "link/protocol.hpp"
#include "runtime/async.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

// A running capture as the loop holds it: `stop()` sends the one stop message and drops it.
class CaptureControl {
public:
  CaptureControl() = default;
  explicit CaptureControl(std::function<void()> stop) : stop_(std::move(stop)) {}
  CaptureControl(CaptureControl&& o) noexcept : stop_(std::exchange(o.stop_, nullptr)) {}
  CaptureControl& operator=(CaptureControl&& o) noexcept {
    if (this != &o) {
      stop();
      stop_ = std::exchange(o.stop_, nullptr);
    }
    return *this;
  }
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;
  ~CaptureControl() { stop(); }
  void stop() {
    if (auto f = std::exchange(stop_, nullptr)) f();
  }

private:
  std::function<void()> stop_;
};

// What `StartCapture` hands to the capture starter.
struct CaptureStart {
  App app;
  std::optional<link::LinkHandle> link;   // for the audio sender thread; none without a link
  std::optional<std::string> microphone;  // `chosen_microphone`; none = the system default
};

// The loop's reach into the rest of the system. Every member has a harmless default (nothing
// happens), so a test sets only what it watches.
struct LoopSeams {
  // The link's address (`link::link_url`).
  std::function<std::string(std::string_view server, const turn::Mode& mode, std::string_view version,
                            std::string_view os)>
      link_url;
  // A plain link session (`link::start_link`, ending on "finished") and the meeting link.
  std::function<link::LinkHandle(std::string url, link::TokenRequest token, ulo::rt::Sender<link::LinkEvent> events)>
      start_link;
  std::function<link::LinkHandle(std::string url, link::TokenRequest token, ulo::rt::Sender<link::LinkEvent> events)>
      start_meeting_link;
  // A token request prepared from the handle and `token_watch` (`fresh_token`).
  std::function<link::TokenRequest(App app, TokenWatch token_watch)> token_request;

  // Starts the audio sender thread (with the link copy) and the capture thread; blocks until the
  // stream plays or failed. Run on the blocking pool, never on the loop's worker.
  std::function<ulo::Result<CaptureControl>(CaptureStart start)> start_capture;
  // The capture's peak level: reset when capture starts, read when it stops.
  std::function<void()> reset_peak;
  std::function<float()> peak_level;
  // The short analytics kind of a capture failure (`audio::audio_error_kind`).
  std::function<std::string(const ulo::Error& e)> audio_error_kind;

  // The seam context job, run on the blocking pool; drops the guard when it ends.
  std::function<void(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch)> send_seam_job;
  // Starts the typing thread with the receiving end of the typing channel.
  std::function<void(App app, ulo::rt::Receiver<std::string> texts)> start_typing;
  // The browser sign-in (does nothing when one is running).
  std::function<void(App app)> sign_in;

  // The operating system's name in the link address.
  std::string os = "linux";
};

// Seams with the real link filled in: `link::link_url`, `link::start_link` (ending on
// "finished") and `link::start_meeting_link`. Start-up adds the capture, shell and sign-in seams.
LoopSeams link_seams();

// What setup hands to the loop.
struct LoopConfig {
  App app;
  std::string server;   // the WebSocket form of the server address
  std::string version;  // the program's version
  TokenWatch token_watch;
  Guarded<turn::Mode> mode;
  std::shared_ptr<GateKeys> gate_keys;
  std::shared_ptr<Switch> listen_switch;
  Guarded<std::optional<std::string>> chosen_microphone;
  Flag busy;
  Flag restart_pending;
  MsgReceiver rx;
  MsgSender tx;
  ToldCellPtr told_cell;
};

// Fills `LoopConfig` from the managed state (mode, gate keys, switch, microphone, token watch,
// sender) and the caller's `busy`, `restart_pending` and told cell, which start-up shares with
// the gate's recheck, the watch socket and the update loop (one set for all); the caller adds
// server, version and rx.
LoopConfig loop_config_from_state(App app, Flag busy, Flag restart_pending, ToldCellPtr told_cell);

// Hold of the link's frames while the seam context is gathered.
inline constexpr std::chrono::seconds kContextHold{3};

// The loop's body; returns when the main queue closes (every sender gone).
ulo::rt::Task<void> run_main_loop(LoopConfig config, LoopSeams seams);

// The milliseconds of the latency lines: whole seconds * 1000 + nanoseconds / 1e6, rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d);

}  // namespace ulo_lib
