// Start-up: `run` and the setup step, in the program's fixed order.
#include "lib/shell/startup.hpp"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "audio/capture.hpp"
#include "lib/voice/mic_watch.hpp"
#include "platform/graphics.hpp"
#include "framework/key.hpp"
#include "lib/core/emit.hpp"
#include "lib/core/gate.hpp"
#include "lib/core/loop.hpp"
#include "lib/core/mode.hpp"
#include "lib/commands/commands.hpp"
#include "lib/shell/context.hpp"
#include "lib/base/settings.hpp"
#include "lib/shell/startup_hooks.hpp"
#include "lib/desktop/tray.hpp"
#include "lib/voice/voice_capture.hpp"
#include "platform/desktop.hpp"
#include "lib/watch/watch.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_url.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace fw = ulo::fw;

namespace {
constexpr const char* kLog = "ulo_lib";

void step(std::string_view what) { ulo::log::info(kLog, "start-up: {}", what); }

// The main loop's ports as start-up plugs them together: the real link, the voice path, fresh
// tokens, the browser sign-in, and the seam context job and typing thread when they are built.
class StartupLoopPorts final : public LinkPorts {
public:
  explicit StartupLoopPorts(const StartupHooks& hooks) : seam_job_(hooks.send_seam_job), typing_(hooks.start_typing) {}

  link::TokenRequest token_request(App app, TokenWatch token_watch) override {
    return [app, token_watch]() { return fresh_token(app, token_watch); };
  }
  ulo::Result<CaptureControl> start_capture(CaptureStart start) override {
    return voice_.start_capture(std::move(start));
  }
  void reset_peak() override { voice_.reset_peak(); }
  float peak_level() override { return voice_.peak_level(); }
  std::string audio_error_kind(const ulo::Error& e) override { return VoiceCapture::audio_error_kind(e); }
  void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch) override {
    if (seam_job_) seam_job_(std::move(app), std::move(guard), std::move(link), std::move(token_watch));
  }
  void start_typing(App app, rt::Receiver<std::string> texts) override {
    if (typing_) typing_(std::move(app), std::move(texts));
  }
  void sign_in(App app) override { ulo_lib::sign_in(app); }

private:
  VoiceCapture voice_;
  decltype(StartupHooks::send_seam_job) seam_job_;
  decltype(StartupHooks::start_typing) typing_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Defaults for what other modules have not filled yet

ulo::Result<void> default_place_main_window(const App& app) {
  auto* shell = as_shell(app);
  auto w = shell ? shell->framework().window("main") : nullptr;
  if (!w) return ulo::Error("no main window");
  if (auto r = w->set_ignore_cursor_events(true); !r) return r;
  auto primary = shell->framework().primary_monitor();
  if (!primary) return primary.error();
  auto current = w->current_monitor();
  if (!current) return current.error();
  std::optional<fw::Monitor> m = primary.value() ? primary.value() : current.value();
  if (!m) return {};
  if (auto r = w->set_size(m->width, m->height); !r) return r;
  if (auto r = w->set_position(m->x, m->y); !r) return r;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The setup step

// Asks `src` to stop once the runtime shuts down (for work on threads of its own).
static rt::Task<void> request_stop_at_end(std::stop_source src) {
  auto stopped = rt::stop_signal().stopped();
  co_await stopped;
  src.request_stop();
}

ulo::Result<void> setup_app(const std::shared_ptr<ShellApp>& shell, SetupInputs in) {
  const auto& hooks = startup_hooks();
  App app = shell;
  AppState& st = shell->state();
  auto& fwk = shell->framework();

  step("analytics");
  if (hooks.analytics_init) hooks.analytics_init(app);

  step("placing the round window");
  auto place = hooks.place_main_window ? hooks.place_main_window : default_place_main_window;
  if (auto r = place(app); !r) return r;
  (void)rt::spawn([app, place]() -> rt::Task<void> {
    auto wait = rt::sleep_for(std::chrono::milliseconds(400));
    co_await wait;
    if (auto r = place(app); !r) ulo::log::error(kLog, "placing window: {:?}", r.error());
  });

  step("hotkeys");
  {
    std::map<std::string, std::string> custom;
    if (hooks.load_hotkeys_file) custom = hooks.load_hotkeys_file(app);
    std::vector<HotkeyEntry> entries =
        hooks.resolve_hotkeys ? hooks.resolve_hotkeys(custom) : st.keys.with([](Keys& k) { return k.entries; });
    if (hooks.register_hotkeys) hooks.register_hotkeys(app, entries);
    st.keys.with([&](Keys& k) { k.entries = std::move(entries); });
  }

  step("settings");
  st.chosen_microphone.set(hooks.load_microphone ? hooks.load_microphone(app) : load_microphone(*app));
  st.ulo_size.set(hooks.load_ulo_size ? hooks.load_ulo_size(app) : load_ulo_size(*app));
  st.compact.set(hooks.load_compact ? hooks.load_compact(app) : load_compact(*app));
  if (auto mode = load_mode(*app)) st.mode.set(*mode);

  step("tray");
  auto menu = hooks.build_tray_menu ? hooks.build_tray_menu(app) : build_tray_menu(app);
  if (!menu) return menu.error();
  const auto& icon = fwk.context().default_icon;
  if (!icon) return ulo::Error("no bundled icon for the tray");
  auto on_menu = hooks.on_tray_menu_event;
  std::weak_ptr<ShellApp> weak = shell;
  auto tray = fwk.create_tray(
      "ulo", *icon, "Tolvex", std::move(menu.value()),
      [weak, on_menu, busy = in.busy, rp = in.restart_pending](fw::Application&, const std::string& item) {
        auto s = weak.lock();
        if (!s) return;
        if (on_menu) on_menu(s, item, busy, rp);
        else on_tray_menu_event(s, item, busy, rp);
      });
  if (!tray) return tray.error();

  step("account follower and microphone watch");
  (void)rt::spawn([app]() { return follow_account_email(app); });
  // The watcher is a plain thread: a task turns the runtime's end into its stop request.
  std::stop_source mic_stop;
  (void)rt::spawn([mic_stop]() { return request_stop_at_end(mic_stop); });
  audio::spawn_mic_watch(app, mic_stop.get_token());
  // The first turn's stream, so that the listen key finds it open and paused.
  audio::open_ahead(st.chosen_microphone.get());

  std::string server = ulo::server_ws_url();

  step("gate");
  (void)rt::spawn([app, tw = st.token_watch, tx = st.msg_tx]() { return gate::fetch_pending(app, tw, tx, false); });
  (void)rt::spawn([app, tw = st.token_watch, tx = st.msg_tx, gk = st.gate_keys, busy = in.busy]() {
    return gate::recheck_waiting_send(app, tw, tx, gk, busy);
  });

  auto task_waiting = make_flag(false);
  auto told = std::make_shared<ToldCell>();

  step("watch socket and developer mode");
  {
    auto save = hooks.save_task_file_job
                    ? hooks.save_task_file_job
                    : [](ulo::Result<std::filesystem::path>, std::string name, std::vector<std::uint8_t> bytes) {
                        ulo::log::warn(kLog, "a task's file could not be saved in Downloads: {} ({} bytes) not kept",
                                       name, bytes.size());
                      };
    auto ports = default_watch_ports(app, st.token_watch, st.msg_tx, save);
    (void)rt::spawn([app, server, tw = st.token_watch, tx = st.msg_tx, task_waiting, told, ports]() {
      return watch_socket(app, server, tw, tx, task_waiting, told, ports);
    });
    (void)rt::spawn([app, tw = st.token_watch, dev = st.dev_mode]() { return poll_dev_mode(app, tw, dev); });
  }

  step("main loop");
  {
    std::string version = fwk.context().version;
    // One set of flags for the loop, the gate's recheck, the watch socket and the update loop.
    LoopConfig cfg = loop_config_from_state(app, in.busy, in.restart_pending, told);
    cfg.server = server;
    cfg.version = version;
    cfg.rx = std::move(in.msg_rx);
    auto ports = std::make_shared<StartupLoopPorts>(hooks);
    auto holder = std::make_shared<LoopConfig>(std::move(cfg));
    (void)rt::spawn([holder, ports]() { return run_main_loop(std::move(*holder), ports); });
  }

  step("cursor loop");
  if (hooks.track_cursor) (void)rt::spawn([app, f = hooks.track_cursor]() { return f(app); });

  step("update loop");
  if (hooks.update_loop)
    (void)rt::spawn(
        [app, f = hooks.update_loop, busy = in.busy, rp = in.restart_pending]() { return f(app, busy, rp); });

  step("session keeper");
  {
    auto rx = std::make_shared<TokenReceiver>(std::move(in.token_rx));
    (void)rt::spawn([app, rx]() { return keep_session(app, std::move(*rx)); });
  }
  step("ready");
  return {};
}

// ---------------------------------------------------------------------------------------------
// run

ulo::Result<fw::Context> build_context_on_big_stack() {
  struct Job {
    std::optional<fw::Context> out;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->out = build_context(embedded_page_store());
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  int rc = pthread_create(&th, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return ulo::Error("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  if (!job.out) return ulo::Error("building the configuration: " + job.error);
  return std::move(*job.out);
}

int run(int argc, char** argv) {
  // Before any thread starts: large blocks go back to the system as soon as they are freed.
  rt::tune_memory();

  // The runtime first, so that it goes last: once the window loop has ended, its shutdown raises
  // the stop signal, gives the tasks a moment, stops the timers and joins the pools.
  rt::Runtime runtime;

  // TLS for every client, before any network use.
  OPENSSL_init_ssl(0, nullptr);

  // The main queue.
  auto [msg_tx, msg_rx] = rt::channel<turn::Msg>(kMainQueueRoom);

  // The gate's answer keys: a key that does not parse stops the start.
  auto state = std::make_shared<AppState>();
  for (const auto* k : {&state->gate_keys->yes_key, &state->gate_keys->no_key})
    if (auto r = fw::parse_key(*k); !r) {
      ulo::log::error(kLog, "the gate key {} does not parse: {}", *k, r.error());
      return 1;
    }

  // The first hotkey resolution, before the user's own keys are read.
  const auto& hooks = startup_hooks();
  if (hooks.resolve_hotkeys) {
    auto first = hooks.resolve_hotkeys({});
    state->keys.with([&](Keys& k) { k.entries = std::move(first); });
  }

  // The shared values.
  auto made = make_session(state->token_watch, [](AppHandle& a, std::string t) { emit_line(a, std::move(t)); });
  state->session = made.session;
  state->msg_tx = msg_tx;
  Flag busy = make_flag(false);
  Flag restart_pending = make_flag(false);

  // The configuration and the pages, on a thread with a deep stack.
  auto context = build_context_on_big_stack();
  if (!context) {
    ulo::log::error(kLog, "{}", context.error());
    return 1;
  }

  // The application: services, the managed values (in the order the framework expects), the
  // dispatcher, the logger, the shortcut handler, the window-event hook and the setup step.
  auto fwk = fw::Application::create(std::move(context.value()));
  fwk->manage(state->token_watch);
  fwk->manage(state->session);
  fwk->manage(state->sphere);
  fwk->manage(state->confirm_box);
  fwk->manage(state->hit_areas);
  fwk->manage(state->msg_tx);
  fwk->manage(state->dev_mode);
  fwk->manage(state->mode);
  fwk->manage(state->chosen_microphone);
  fwk->manage(state->ulo_size);
  fwk->manage(state->compact);
  fwk->manage(state->listen_switch);
  fwk->manage(state->keys);
  fwk->manage(state->gate_keys);
  auto shell = std::make_shared<ShellApp>(fwk, state);
  shell->set_self(shell);
  std::weak_ptr<ShellApp> weak = shell;
  fwk->set_invoke_handler([weak](fw::Invocation&& inv) {
    auto s = weak.lock();
    return s ? handle_invoke(s, std::move(inv)) : false;
  });
  ulo::log::set_level(ulo::log::Level::Info);
  if (auto dir = ulo::folders::log_dir_path()) ulo::log::init_file(*dir);
  fwk->set_shortcut_handler([weak](const fw::KeyChord& k, fw::KeyState s) {
    auto sh = weak.lock();
    if (sh && startup_hooks().on_shortcut) startup_hooks().on_shortcut(sh, k, s);
  });
  fwk->on_window_event([weak](fw::Window& w, const fw::WindowEvent& e) {
    if (e.kind != fw::WindowEvent::Kind::FileDrop || w.label() != "main") return;
    auto sh = weak.lock();
    if (!sh) return;
    if (startup_hooks().upload_dropped_files) {
      std::vector<std::filesystem::path> paths(e.paths.begin(), e.paths.end());
      startup_hooks().upload_dropped_files(sh, std::move(paths));
    } else {
      ulo::log::info(kLog, "{} dropped file(s) not uploaded: uploads are not built in", e.paths.size());
    }
  });
  SetupInputs inputs{busy, restart_pending, std::move(msg_rx), std::move(made.token_rx)};
  auto inputs_p = std::make_shared<SetupInputs>(std::move(inputs));
  fwk->set_setup([weak, inputs_p](fw::Application&) -> ulo::Result<void> {
    auto s = weak.lock();
    if (!s) return ulo::Error("the application is gone");
    return setup_app(s, std::move(*inputs_p));
  });
  std::vector<std::string> args(argv, argv + argc);
  fwk->set_restart_argv(args);
  // An exit or a restart during a refresh would lose the rotated refresh token.
  fwk->on_ending([session = state->session] {
    if (session) session->settle(kSettleBound);
  });

  // Ctrl+C and SIGTERM end the program as the tray's quit does: the same orderly end and the
  // same last line.
  std::weak_ptr<fw::Application> weak_fwk = fwk;
  ulo::platform::on_stop_signals([weak_fwk](int sig) {
    ulo::log::info(kLog, "quit on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
    if (auto f = weak_fwk.lock()) f->exit(0);
  });

  // The window event loop, until the program exits.
  ulo::log::info(kLog, "ulo {} starting", kAppVersion);
  ulo::log::info(kLog, "round window {}", ulo::platform::graphics_choice().reason);
  int status = fwk->run();
  ulo::log::info(kLog, "ulo ends with status {}", status);
  runtime.shutdown();
  return status;
}

}  // namespace ulo_lib

int ulo_app_main(int argc, char** argv) { return ulo_lib::run(argc, argv); }
