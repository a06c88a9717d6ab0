#include "lib/core/loop.hpp"

#include <deque>
#include <stdexcept>
#include <type_traits>

#include "lib/core/bridge.hpp"
#include "lib/core/emit.hpp"
#include "lib/core/gate.hpp"
#include "lib/base/page_events.hpp"
#include "lib/base/gate_keys.hpp"
#include "lib/base/settings.hpp"
#include "lib/core/post.hpp"
#include "lib/turn/app_model.hpp"
#include "lib/turn/turn_names.hpp"
#include "runtime/log.hpp"
#include "runtime/memory.hpp"
#include "runtime/overloaded.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
using namespace turn;
using ulo::log::kCore;

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

namespace {
// Texts up to this many bytes are logged as they are; longer ones by their length.
constexpr std::size_t kLoggedTextMax = 80;

// How long the loop's end waits for what it started (its links closing after their last frames
// among them): within the program's end grace, so that the loop gives its own up before its
// owner gives up the loop.
constexpr std::chrono::milliseconds kTasksEnd{800};

// The variant's name and text of a panel signal that carries one.
std::optional<std::pair<std::string_view, std::size_t>> signal_text_size(const TurnSignal& s) {
  return std::visit(
      [](const auto& v) -> std::optional<std::pair<std::string_view, std::size_t>> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, signal::Reply>) return std::pair{std::string_view("Reply"), v.text.size()};
        else if constexpr (std::is_same_v<T, signal::Acting>)
          return std::pair{std::string_view("Acting"), v.text.size()};
        else if constexpr (std::is_same_v<T, signal::Needs>) return std::pair{std::string_view("Needs"), v.text.size()};
        else return std::nullopt;
      },
      s);
}
}  // namespace

std::string effect_log_line(const TurnEffect& e) {
  if (auto* ins = std::get_if<effect::Insert>(&e)) return fmt::format("effect Insert({} chars)", ins->text.size());
  if (auto* line = std::get_if<effect::Line>(&e); line && line->text.size() > kLoggedTextMax)
    return fmt::format("effect Line({} chars)", line->text.size());
  if (auto* draft = std::get_if<effect::Draft>(&e); draft && draft->text.size() > kLoggedTextMax)
    return fmt::format("effect Draft({} chars)", draft->text.size());
  if (auto* panel = std::get_if<effect::Panel>(&e)) {
    if (auto text = signal_text_size(panel->signal); text && text->second > kLoggedTextMax)
      return fmt::format("effect Panel({}({} chars))", text->first, text->second);
  }
  return "effect " + debug_text(e);
}

std::string LoopPorts::link_url(std::string_view server, const Mode& mode, std::string_view version,
                                std::string_view os) {
  return link::link_url(server, mode, version, os);
}
std::optional<link::LinkHandle> LoopPorts::start_link(std::string, link::TokenRequest, rt::Sender<link::LinkEvent>) {
  return std::nullopt;
}
std::optional<link::LinkHandle> LoopPorts::start_meeting_link(std::string, link::TokenRequest,
                                                              rt::Sender<link::LinkEvent>) {
  return std::nullopt;
}
link::TokenRequest LoopPorts::token_request(App, TokenWatch token_watch) {
  return [w = std::move(token_watch)]() -> rt::Task<std::string> { co_return w.get().value_or(""); };
}
ulo::Result<CaptureControl> LoopPorts::start_capture(CaptureStart) { return CaptureControl(); }
std::string LoopPorts::audio_error_kind(const ulo::Error&) { return "other"; }
void LoopPorts::send_seam_job(App, link::ReleaseGuard, link::LinkHandle, TokenWatch) {}
void LoopPorts::start_typing(App, rt::Receiver<std::string>) {}
void LoopPorts::sign_in(App) {}

std::optional<link::LinkHandle> LinkPorts::start_link(std::string url, link::TokenRequest token,
                                                      rt::Sender<link::LinkEvent> events) {
  return link::start_link(std::move(url), std::move(token), std::move(events), /*end_on_finished=*/true, dial_);
}
std::optional<link::LinkHandle> LinkPorts::start_meeting_link(std::string url, link::TokenRequest token,
                                                              rt::Sender<link::LinkEvent> events) {
  return link::start_meeting_link(std::move(url), std::move(token), std::move(events), dial_);
}

LoopConfig loop_config_from_state(App app, Flag busy, Flag restart_pending, ToldCellPtr told_cell) {
  auto& s = app->state();
  LoopConfig c;
  c.app = app;
  c.token_watch = s.token_watch;
  c.mode = s.mode;
  c.gate_keys = s.gate_keys;
  c.listen_switch = s.listen_switch;
  c.chosen_microphone = s.chosen_microphone;
  c.tx = s.msg_tx;
  c.busy = busy ? std::move(busy) : make_flag(false);
  c.restart_pending = restart_pending ? std::move(restart_pending) : make_flag(false);
  c.told_cell = told_cell ? std::move(told_cell) : std::make_shared<ToldCell>();
  return c;
}

namespace {

bool has_token(const TokenWatch& w) {
  auto t = w.get();
  return t && !t->empty();
}

void log_effect(const TurnEffect& e) { ulo::log::info(kCore, "{}", effect_log_line(e)); }

bool load(const std::atomic<bool>* f) { return f && f->load(); }

// Stores only what the step changed, so that a cell a test's fixture set up keeps its value
// unless the step decided it.
void publish(std::atomic<bool>* f, bool before, bool now) {
  if (f && before != now) f->store(now);
}

// Runs one action of the loop; a throw costs that action only (logged), never the loop, which
// is the only code that turns.
template <class F>
void guarded(std::string_view what, F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& ex) {
    ulo::log::error(kCore, "{} failed: {}", what, ex.what());
  } catch (...) {
    ulo::log::error(kCore, "{} failed", what);
  }
}

// What a post's failed effect is logged as.
constexpr std::string_view kPostFailed = "a change of the shared values";

// A key answer at the gate; its end, however it ends, is posted to the loop so that the next
// gate key answers again.
rt::Task<void> answer_by_key(App app, TokenWatch token_watch, MsgSender tx, bool send) {
  struct Done {
    App app;
    ~Done() {
      try {
        post_core(*app, post_msg::AnswerDone{});
      } catch (...) {}
    }
  } done{app};
  auto answer = gate::answer_gate(app, std::move(token_watch), std::move(tx), "key", send);
  co_await std::move(answer);
}

// Everything the loop owns while it runs.
class MainLoop {
public:
  // The loop keeps only a weak sender of its own queue, so that it ends once every other sender
  // is gone; it takes a strong one for each task it starts.
  MainLoop(LoopConfig c, std::shared_ptr<LoopPorts> s, std::shared_ptr<CapturePorts> mic)
      : config_(std::move(c)),
        mic_(std::move(mic)),
        ports_(std::move(s)),
        self_(config_.tx.downgrade()),
        posts_(config_.app->state().core.rx) {
    config_.tx.reset();
    if (!config_.told_cell) config_.told_cell = std::make_shared<ToldCell>();
    model_.told = config_.told_cell->count.load();
  }

  // The body as a task of the loop's group, then the end of what it started: stopped on the
  // group's signal and joined.
  static rt::Task<void> run_owned(std::shared_ptr<MainLoop> loop) {
    auto body = loop->tasks_.spawn([loop]() { return loop->run(); });
    co_await body;
    loop->tasks_.stop();
    auto joined = loop->tasks_.joined(kTasksEnd);
    if (auto left = co_await std::move(joined))
      ulo::log::warn(kCore, "the main loop's end gave up {} task(s) still running", left);
  }

  rt::Task<void> run() {
    auto [typing_tx, typing_rx] = rt::unbounded_channel<std::string>();
    typing_tx_ = std::move(typing_tx);
    guarded("starting the typing thread", [&] { ports_->start_typing(config_.app, std::move(typing_rx)); });

    // The program's end raises the loop's stop signal (its group's, which follows its owner's):
    // the loop then lets go as if its queue had closed (a message waiting in the queue is not
    // lost to the select, only left unread).
    auto stop = rt::stop_signal();
    for (;;) {
      take_posts();
      Msg m;
      if (!self_posted_.empty()) {
        m = std::move(self_posted_.front());
        self_posted_.pop_front();
      } else {
        auto next_or_stop = rt::select(config_.rx.recv(), posts_->recv(), stop.stopped());
        auto got = co_await next_or_stop;
        if (got.index() == 2) break;
        if (got.index() == 1) {
          // The application holds the core queue's sender for as long as the loop holds it.
          auto& post = std::get<1>(got);
          if (!post) break;
          take_post(std::move(*post));
          continue;
        }
        auto& next = std::get<0>(got);
        if (!next) break;
        m = std::move(*next);
        take_posts();  // a post made before this message was sent comes first
      }
      // A message whose handling throws past every inner guard is lost, never the loop.
      try {
        auto step = handle(std::move(m));  // named: g++ 12 mishandles temporaries in co_await
        co_await std::move(step);
      } catch (const std::exception& ex) {
        ulo::log::error(kCore, "a message failed: {}", ex.what());
      } catch (...) {
        ulo::log::error(kCore, "a message failed");
      }
    }
    // The queue closed or the program ends: let go of everything the turn held. An open link is
    // closed as a turn's end closes it, a meeting that still listens sending its end first, so
    // that the server sees the end and a normal closure rather than a drop.
    if (capture_) capture_->stop();
    capture_.reset();
    if (link_) {
      if (meeting_link_ && is_listening(model_.turn)) link_->send(link::LinkFrame::text(R"({"type":"end"})"));
      link_->close_after_sent();
    }
    link_.reset();
    typing_tx_.reset();
    // Posts nobody will step: their askers hear that the loop is gone.
    while (posts_->try_recv()) {}
  }

private:
  // One message of the main queue: the step, then its effects in order.
  rt::Task<void> handle(Msg m) {
    // Only the listen key asks whether someone is signed in.
    const bool session = !std::holds_alternative<input::Press>(m.event) || has_token(config_.token_watch);
    auto effects = step(app_msg::Main{std::move(m), session});
    for (auto& e : effects) {
      auto later = carry_out(std::move(e));
      if (later.valid()) co_await std::move(later);
    }
  }

  // Every post waiting on the core queue, in order.
  void take_posts() {
    while (auto p = posts_->try_recv()) take_post(std::move(*p));
  }

  // One post of a key, a command, the update flow or an answer's task: the step, its effects (a
  // wait for room on the main queue left to the poster), then the answer. A step that fails
  // changes nothing and says why.
  void take_post(CorePost p) {
    CoreAnswer answer;
    if (p.msg) {
      try {
        for (auto& e : step(std::move(*p.msg))) {
          if (std::holds_alternative<app_effect::PressAndWait>(e)) answer.press_left = true;
          else if (auto* later = std::get_if<app_effect::RestartLater>(&e)) answer.restart_after = later->after;
          else guarded(kPostFailed, [&] { apply(e); });
        }
      } catch (const std::exception& ex) {
        ulo::log::error(kCore, "{} failed: {}", kPostFailed, ex.what());
        answer.failure = ex.what();
      } catch (...) {
        ulo::log::error(kCore, "{} failed", kPostFailed);
        answer.failure = std::string(kPostFailed) + " failed";
      }
    }
    (void)p.reply.try_send(std::move(answer));  // nobody waits, or the asker is gone
  }

  // The application's step, under the mode's lock so that readers that copy the mode never see
  // a change half done. The values other parts see are read from their cells into the model
  // first (only a test's fixture writes one besides the loop; a cell the loop was not given reads
  // as clear and is never written); then the step, its first effects in order, and what the step changed
  // published. A first effect that throws leaves every cell as it was, and the throw goes to the
  // caller. Gives back the effects to carry out after the lock.
  std::vector<AppEffect> step(AppMsg msg) {
    Switch* sw = config_.listen_switch.get();
    GateKeys* gk = config_.gate_keys.get();
    return config_.mode.with([&](Mode& mode) {
      model_.mode = mode;
      model_.flags.listening = load(sw ? &sw->listening : nullptr);
      model_.flags.relisten = load(sw ? &sw->relisten : nullptr);
      model_.flags.busy = load(config_.busy.get());
      model_.flags.restart_pending = load(config_.restart_pending.get());
      model_.gate.at_gate = load(gk ? &gk->needs : nullptr);
      model_.gate.editing = load(gk ? &gk->editing : nullptr);
      const Flags flags = model_.flags;
      const GateModel gate = model_.gate;

      auto step = app_step(std::move(model_), std::move(msg));
      // Taken at once: on a throw below the cells keep their values, which the next step reads.
      model_ = std::move(step.model);
      for (auto& e : step.first) apply(e);

      const AppModel& m = model_;
      if (!(m.mode == mode)) mode = m.mode;
      publish(sw ? &sw->listening : nullptr, flags.listening, m.flags.listening);
      publish(sw ? &sw->relisten : nullptr, flags.relisten, m.flags.relisten);
      publish(config_.busy.get(), flags.busy, m.flags.busy);
      publish(config_.restart_pending.get(), flags.restart_pending, m.flags.restart_pending);
      publish(gk ? &gk->needs : nullptr, gate.at_gate, m.gate.at_gate);
      publish(gk ? &gk->editing : nullptr, gate.editing, m.gate.editing);
      return std::move(step.effects);
    });
  }

  // One effect after the step. The turn's effects are logged and may wait; every other one that
  // throws costs itself only (logged under the name of its rule).
  rt::Task<void> carry_out(AppEffect e) {
    if (auto* t = std::get_if<app_effect::Turn>(&e)) return run_turn_effect(std::move(t->effect), t->gen);
    if (auto* s = std::get_if<app_effect::Skipped>(&e)) {
      log_effect(s->effect);
      return {};
    }
    guarded(rule_name(e), [&] { apply(e); });
    return {};
  }

  // The rule an effect of a turn's step comes from, for the log of its failure.
  static std::string_view rule_name(const AppEffect& e) {
    using N = std::string_view;
    return std::visit(rt::overloaded{
                          [](const app_effect::AskSignIn&) -> N { return "showing the sign-in state"; },
                          [](const app_effect::StartSignIn&) -> N { return "starting the sign-in"; },
                          [](const app_effect::ArmLineTimer&) -> N { return "arming the line timer"; },
                          [](const app_effect::ShowBox&) -> N { return "fetching the box"; },
                          [](const app_effect::ApplyGateKeys&) -> N { return "updating the gate keys"; },
                          [](const app_effect::Press&) -> N { return "listening again"; },
                          [](const app_effect::Focusable&) -> N { return "unfocusing the round window"; },
                          [](const app_effect::EmitMode&) -> N { return "the feedback return"; },
                          [](const app_effect::Restart&) -> N { return "the restart"; },
                          [](const auto&) -> N { return kPostFailed; },
                      },
                      e);
  }

  // One effect that does not wait; a throw goes to the caller. The turn's effects run through
  // `run_turn_effect`; the poster's press and
  // its later restart are the poster's.
  void apply(const AppEffect& e) {
    AppHandle& app = *config_.app;
    std::visit(rt::overloaded{
                   [&](const app_effect::Turn&) {},
                   [&](const app_effect::Skipped&) {},
                   [&](const app_effect::AskSignIn&) {
                     ulo::log::info(kCore, "key down without a session");
                     emit_state(app, Presence::NeedsYou);
                     emit_line_without_timer(app, "Sign in to Tolvex");  // not emit_line: no unstamped timer
                   },
                   [&](const app_effect::StartSignIn&) { ports_->sign_in(config_.app); },
                   [&](const app_effect::ArmLineTimer& t) { clear_line_later(tasks_, tx(), t.gen); },
                   [&](const app_effect::ShowBox&) { gate::show_box(config_.app, config_.token_watch); },
                   [&](const app_effect::ApplyGateKeys&) {
                     if (config_.gate_keys) apply_gate_keys(*config_.gate_keys, app);
                   },
                   [&](const app_effect::GiveBackMemory&) { ulo::rt::give_back_memory_soon(); },
                   [&](const app_effect::PublishTold& t) {
                     config_.told_cell->count.store(t.count);  // wakes the watch socket waiting for its answer
                   },
                   [&](const app_effect::Log& l) { ulo::log::info(kCore, "{}", l.text); },
                   [&](const app_effect::EmitMode& m) { emit_mode(app, m.mode); },
                   [&](const app_effect::ClearLine&) { emit_line_without_timer(app, ""); },
                   [&](const app_effect::KeepMode& k) {
                     // The mode still changes when the file cannot be written.
                     (void)write_setting_file(mode_file_path(app), mode_name(k.mode), "the mode");
                   },
                   [&](const app_effect::Press&) { (void)tx().try_send(msg(input::Press{})); },
                   [&](const app_effect::PressAndWait&) {},
                   [&](const app_effect::Focusable& f) { app.set_focusable(f.on); },
                   [&](const app_effect::Line& l) { emit_line(app, l.text); },
                   [&](const app_effect::Restart&) { app.restart(); },
                   [&](const app_effect::RestartLater&) {},
               },
               e);
  }

  // One effect of the turn in its generation, logged first. A seam that throws costs that one
  // effect, never the loop.
  rt::Task<void> run_turn_effect(TurnEffect e, std::uint64_t gen) {
    log_effect(e);
    std::string name(effect_name(e));
    try {
      auto effect = run_effect(std::move(e), gen);
      co_await std::move(effect);
    } catch (const std::exception& ex) {
      ulo::rt::report_exception(std::current_exception());
      ulo::log::error(kCore, "effect {} failed: {}", name, ex.what());
    } catch (...) {
      ulo::rt::report_exception(std::current_exception());
      ulo::log::error(kCore, "effect {} failed", name);
    }
  }

  // Every effect has its handler in this one visitor, so a new effect does not build until it is
  // handled. A handler that must wait gives back its task; the others give an empty one.
  rt::Task<void> run_effect(TurnEffect e, std::uint64_t gen) {
    using Later = rt::Task<void>;
    auto later =
        std::visit(rt::overloaded{
                       [&](effect::OpenStream&) -> Later {
                         open_stream(gen);
                         return {};
                       },
                       [&](effect::BeginTold&) -> Later {
                         config_.told_cell->gen.store(gen);
                         return {};
                       },
                       [&](effect::SendContext&) -> Later {
                         send_context();
                         return {};
                       },
                       [&](effect::StartCapture&) -> Later { return start_capture(gen); },
                       [&](effect::StopCapture&) -> Later {
                         if (capture_) capture_->stop();
                         capture_.reset();
                         release_at_ = rt::now();
                         float peak = mic_->peak_level();
                         ulo::log::info(kCore, "capture stopped, peak level {:.3f}", peak);
                         return {};
                       },
                       [&](effect::EndStream&) -> Later {
                         if (link_) link_->send(link::LinkFrame::text(R"({"type":"end"})"));
                         return {};
                       },
                       [&](effect::CloseStream&) -> Later {
                         // Closed, not only let go: a dropped handle would leave the link reading
                         // until the server ends it (a failed turn's link stayed open for minutes).
                         if (link_) link_->close();
                         link_.reset();
                         return {};
                       },
                       [&](effect::StopAudio&) -> Later {
                         config_.app->emit(event::audio_stop, payload::generation(gen));
                         return {};
                       },
                       [&](effect::EndAudio&) -> Later {
                         config_.app->emit(event::audio_end, payload::generation(gen));
                         return {};
                       },
                       [&](effect::Insert& ins) -> Later {
                         if (release_at_)
                           ulo::log::info(kCore, "release_to_insert_ms={}", elapsed_ms(rt::now() - *release_at_));
                         (void)typing_tx_.try_send(std::move(ins.text));  // a failed send is ignored
                         return {};
                       },
                       [&](effect::Draft& d) -> Later {
                         config_.app->emit(event::draft, payload::text(d.text));
                         return {};
                       },
                       [&](effect::Answer& a) -> Later {
                         // The step lets one key answer run at a time; its end is a post.
                         tasks_.spawn(answer_by_key(config_.app, config_.token_watch, tx(), a.send));
                         return {};
                       },
                       [&](effect::AskPending&) -> Later {
                         tasks_.spawn(gate::fetch_pending(config_.app, config_.token_watch, tx(), false));
                         return {};
                       },
                       [&](effect::Panel& p) -> Later {
                         emit_panel(*config_.app, p.signal);
                         return {};
                       },
                       [&](effect::Ulo& u) -> Later {
                         if (u.presence == Presence::Speaking && release_at_) {
                           ulo::log::info(kCore, "release_to_reply_ms={}", elapsed_ms(rt::now() - *release_at_));
                           release_at_.reset();
                         }
                         emit_state(*config_.app, u.presence);
                         return {};
                       },
                       [&](effect::Line& l) -> Later {
                         emit_line_without_timer(*config_.app, l.text);  // the step arms the timer after it
                         return {};
                       },
                   },
                   e);
    if (later.valid()) co_await std::move(later);
  }

  void open_stream(std::uint64_t gen) {
    auto [events_tx, events_rx] = rt::channel<link::LinkEvent>(link::kLinkEventRoom);
    Mode mode = model_.mode;
    // The previous link ends here, whatever happens to the new one.
    link_.reset();
    meeting_link_ = mode.is(ModeKind::Meeting);
    // The bridge runs in every case, so that the session ends in exactly one `Failed` or a clean
    // end: a starter that throws leaves the failure in the events queue and closes it.
    try {
      std::string url = ports_->link_url(config_.server, mode, config_.version, ports_->os());
      link::TokenRequest token = ports_->token_request(config_.app, config_.token_watch);
      if (!token) {
        TokenWatch w = config_.token_watch;
        token = [w]() -> rt::Task<std::string> { co_return w.get().value_or(""); };
      }
      link_ = mode.is(ModeKind::Meeting) ? ports_->start_meeting_link(std::move(url), std::move(token), events_tx)
                                         : ports_->start_link(std::move(url), std::move(token), events_tx);
      // Nothing to start: the bridge sees the queue close and reports it.
    } catch (const std::exception& ex) {
      link_start_failed(events_tx, ex.what());
    } catch (...) {
      link_start_failed(events_tx, "unknown failure");
    }
    events_tx.reset();  // the link keeps its own copy
    tasks_.spawn(forward_link_events(config_.app, std::move(events_rx), std::string(mode_name(mode)), tx(), gen));
  }

  void link_start_failed(rt::Sender<link::LinkEvent>& events_tx, std::string_view what) {
    ulo::log::error(kCore, "starting the link: {}", what);
    link_.reset();
    // The queue is new and empty: there is room for the one failure.
    link::LinkEvent failed{link::LinkEvent::Failed{ulo::Error(std::string(what)).context("starting the link")}};
    (void)events_tx.try_send(std::move(failed));
  }

  void send_context() {
    if (!link_) return;
    link::LinkHandle copy = *link_;
    // The frames wait until the context has gone out, at most 3 s.
    auto guard = std::make_shared<link::ReleaseGuard>(copy.hold(kContextHold));
    tasks_.spawn_blocking([ports = ports_, app = config_.app, guard, copy, tw = config_.token_watch]() mutable {
      // A job dropped without running drops the guard with it, which releases as well.
      ports->send_seam_job(app, std::move(*guard), copy, tw);
    });
  }

  rt::Task<void> start_capture(std::uint64_t gen) {
    mic_->reset_peak();
    CaptureStart start{config_.app, link_, config_.chosen_microphone.get()};
    auto starter = mic_;
    // The starter blocks until the stream plays or failed: keep it off the loop's worker.
    auto job = rt::spawn_blocking([starter, start]() { return starter->start_capture(start); });
    auto out = co_await job;
    ulo::Result<CaptureControl> r =
        out ? std::move(*out) : ulo::Result<CaptureControl>(ulo::Error("capture could not start"));
    if (r) {
      if (!r->running()) co_return;  // no microphone here
      if (capture_) capture_->stop();
      capture_.emplace(std::move(*r));
      // The measuring script times a key press to this line.
      ulo::log::info(kCore, "capture running");
      co_return;
    }
    const ulo::Error& err = r.error();
    ulo::log::error(kCore, "microphone: {:?}", err);
    // The report may fail; the turn must hear of the failure all the same.
    guarded("reporting the microphone failure", [&] {
      std::string kind = mic_->audio_error_kind(err);
      (void)config_.app->capture("mic failed", nlohmann::json{{"reason", kind}});
    });
    // Never wait for room on our own queue: with it full the loop would wait on itself. When
    // there is no room the failure is handed to the next step directly.
    Msg failed = msg(input::Failed{"microphone: " + err.message()}, gen);
    if (tx().try_send(failed) == rt::TrySend::Full) self_posted_.push_back(std::move(failed));
  }

  // A sender for a task or timer; an empty one (sends fail quietly) once the queue is closing.
  MsgSender tx() const { return self_.upgrade().value_or(MsgSender()); }

  LoopConfig config_;
  std::shared_ptr<CapturePorts> mic_;
  std::shared_ptr<LoopPorts> ports_;
  // What the loop starts (the link's session and bridge, the gate's calls, the line timers, the
  // seam job); the body itself runs in it too, so that a link started through the ports lands
  // here beside it.
  rt::TaskGroup tasks_;
  rt::WeakSender<Msg> self_;
  AppModel model_;  // the values other parts see are read back from their cells before each step
  std::optional<link::LinkHandle> link_;
  bool meeting_link_ = false;  // link_ is a meeting's
  std::optional<CaptureControl> capture_;
  std::optional<rt::Clock::time_point> release_at_;
  rt::Sender<std::string> typing_tx_;
  std::deque<Msg> self_posted_;
  std::shared_ptr<rt::Receiver<CorePost>> posts_;  // the application's core queue
};

}  // namespace

namespace {
rt::Task<void> run_loop(LoopConfig config, std::shared_ptr<LoopPorts> ports, std::shared_ptr<CapturePorts> capture) {
  // Made here, in the caller's task: the loop's group follows its owner's stop.
  auto loop = std::make_shared<MainLoop>(std::move(config), std::move(ports), std::move(capture));
  auto running = MainLoop::run_owned(std::move(loop));
  co_await std::move(running);
}
}  // namespace

rt::Task<void> run_main_loop(LoopConfig config, std::shared_ptr<LoopPorts> ports,
                             std::shared_ptr<CapturePorts> capture) {
  // Checked here, not in the task: a loop without a port is refused at once, by its maker.
  if (!ports) throw std::invalid_argument("the main loop was made without its ports");
  if (!capture) throw std::invalid_argument("the main loop was made without its capture ports");
  return run_loop(std::move(config), std::move(ports), std::move(capture));
}

rt::Task<void> run_main_loop(LoopConfig config, std::shared_ptr<LoopPorts> ports) {
  std::shared_ptr<CapturePorts> capture = ports;
  return run_main_loop(std::move(config), std::move(ports), std::move(capture));
}

}  // namespace ulo_lib
