#pragma once
// The main loop: the only code that changes the turn and the values other parts read. It takes
// `Msg` from the main queue one at a time, and before each one every post on the application's
// core queue (the keys, the commands, the update flow and the gate answers' ends post there,
// lib/core/post.hpp), and steps each with `turn::app_step`, the one pure step over the
// application's model (lib/turn/app_model.hpp): the generation check, the listen key without a
// session, the turn's step, the shared flags, the feedback return, the told count, the restart at
// rest, the mode and gate rules. It publishes what the step changed into the cells other parts
// read, then carries out the effects in order.
//
// The loop reaches the link, the shell and sign-in only through `LoopPorts`, and the microphone
// through `CapturePorts`, both given at its making, so tests drive it with fakes and the real
// parts plug in without changing the loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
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
  // False for an idle control: nothing was started, so there is nothing to stop.
  bool running() const { return bool(stop_); }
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

// The microphone as the loop reaches it: the voice path (lib/voice: `VoiceCapturePorts`) or a
// test's fake, handed to the loop at its making. Nothing here has a default. Calls come from the
// loop's worker, except `start_capture` (the blocking pool).
class CapturePorts {
public:
  virtual ~CapturePorts() = default;
  // Starts the audio sender thread (with the link copy) and the capture thread; blocks until the
  // stream plays or failed. Run on the blocking pool, never on the loop's worker. An idle control:
  // no microphone here (nothing started, nothing failed).
  virtual ulo::Result<CaptureControl> start_capture(CaptureStart start) = 0;
  // The capture's peak level: reset when capture starts, read when it stops.
  virtual void reset_peak() = 0;
  virtual float peak_level() = 0;
  // The short analytics kind of a capture failure (`audio::audio_error_kind`).
  virtual std::string audio_error_kind(const ulo::Error& e) = 0;
};

// The loop's reach into the rest of the system. Every function has a harmless default (nothing
// happens, or the plain form named below), so a fake overrides only what it watches. Calls come
// from the loop's worker, except `start_capture` and `send_seam_job` (the blocking pool).
//
// Its capture functions are the microphone only of a loop made without capture ports of its own
// (`run_main_loop(config, ports)`); left alone they are no microphone. Start-up and the tests
// give the loop its capture ports apart.
class LoopPorts : public CapturePorts {
public:
  ~LoopPorts() override = default;

  // The link's address. Default: `link::link_url`.
  virtual std::string link_url(std::string_view server, const turn::Mode& mode, std::string_view version,
                               std::string_view os);
  // A plain link session (ending on "finished") and the meeting link. Default: none started (the
  // bridge then sees the events queue close).
  virtual std::optional<link::LinkHandle> start_link(std::string url, link::TokenRequest token,
                                                     ulo::rt::Sender<link::LinkEvent> events);
  virtual std::optional<link::LinkHandle> start_meeting_link(std::string url, link::TokenRequest token,
                                                             ulo::rt::Sender<link::LinkEvent> events);
  // A token request prepared from the handle and `token_watch` (`fresh_token`). Default: the
  // token `token_watch` holds at each dial.
  virtual link::TokenRequest token_request(App app, TokenWatch token_watch);

  // Default: an idle control (no microphone: nothing starts, nothing fails), a peak of 0, "other".
  ulo::Result<CaptureControl> start_capture(CaptureStart start) override;
  void reset_peak() override {}
  float peak_level() override { return 0.0f; }
  std::string audio_error_kind(const ulo::Error& e) override;

  // The seam context job, run on the blocking pool; drops the guard when it ends.
  virtual void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch);
  // Starts the typing thread with the receiving end of the typing channel.
  virtual void start_typing(App app, ulo::rt::Receiver<std::string> texts);
  // The browser sign-in (does nothing when one is running).
  virtual void sign_in(App app);

  // The operating system's name in the link address.
  virtual std::string os() { return "linux"; }
};

// The ports with the real link: `link::start_link` (ending on "finished") and
// `link::start_meeting_link`, dialled with the settings given here. Start-up adds the shell and
// sign-in ports on top (its adapter derives from this).
class LinkPorts : public LoopPorts {
public:
  explicit LinkPorts(link::DialSettings dial = {}) : dial_(std::move(dial)) {}
  std::optional<link::LinkHandle> start_link(std::string url, link::TokenRequest token,
                                             ulo::rt::Sender<link::LinkEvent> events) override;
  std::optional<link::LinkHandle> start_meeting_link(std::string url, link::TokenRequest token,
                                                     ulo::rt::Sender<link::LinkEvent> events) override;

private:
  link::DialSettings dial_;
};

// What setup hands to the loop: handles on the cells the loop reads and publishes (by default
// the managed state's own, from `loop_config_from_state`; a test may give a loop cells of its
// own), never copies of their values.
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
// sender) and the caller's `busy`, `restart_pending` and told cell (fresh ones for any not
// given); start-up passes the state's own flags, which the gate's recheck and the update loop
// read too, and the told cell it shares with the watch socket. The caller adds server, version
// and rx.
LoopConfig loop_config_from_state(App app, Flag busy, Flag restart_pending, ToldCellPtr told_cell);

// Hold of the link's frames while the seam context is gathered.
inline constexpr std::chrono::seconds kContextHold{3};

// The loop's body; returns when the main queue closes (every sender gone). The ports are shared
// with the jobs the loop hands to the blocking pool. A port missing (null) is an error at the
// making, before any task runs: `std::invalid_argument`.
ulo::rt::Task<void> run_main_loop(LoopConfig config, std::shared_ptr<LoopPorts> ports,
                                  std::shared_ptr<CapturePorts> capture);
// The same with the capture functions of `ports` as its microphone.
ulo::rt::Task<void> run_main_loop(LoopConfig config, std::shared_ptr<LoopPorts> ports = std::make_shared<LoopPorts>());

// The milliseconds of the latency lines: whole seconds * 1000 + nanoseconds / 1e6, rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d);

// The log line of one effect ("effect OpenStream", "effect Panel(Reply(\"Hi\"))"). The server's
// texts can be megabytes: an insertion is logged by its length only, and a line, draft or panel
// text longer than 80 bytes by its length ("effect Line(81 chars)", "effect Draft(81 chars)",
// "effect Panel(Reply(81 chars))").
std::string effect_log_line(const turn::TurnEffect& e);

}  // namespace ulo_lib
