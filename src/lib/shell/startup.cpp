// Start-up: `run` and the setup step, in the program's fixed order.
#include "lib/shell/startup.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "lib/analytics/init.hpp"
#include "audio/capture.hpp"
#include "download/task_file.hpp"
#include "hotkeys/hotkeys_file.hpp"
#include "lib/desktop/cursor.hpp"
#include "lib/desktop/desktop.hpp"
#include "lib/desktop/microphones.hpp"
#include "lib/desktop/shortcuts.hpp"
#include "lib/files/files.hpp"
#include "lib/update/update.hpp"
#include "link/ws.hpp"
#include "lib/seam/seam.hpp"
#include "lib/seam/typing.hpp"
#include "lib/voice/mic_watch.hpp"
#include "platform/graphics.hpp"
#include "platform/raw/signals.hpp"
#include "platform/raw/threads.hpp"
#include "platform/secret_store.hpp"
#include "platform/tls_roots.hpp"
#include "framework/key.hpp"
#include "lib/core/emit.hpp"
#include "lib/core/gate.hpp"
#include "lib/core/loop.hpp"
#include "lib/core/mode.hpp"
#include "lib/core/post.hpp"
#include "lib/commands/commands.hpp"
#include "lib/commands/keys.hpp"
#include "lib/commands/look.hpp"
#include "lib/shell/context.hpp"
#include "lib/base/settings.hpp"
#include "lib/desktop/tray.hpp"
#include "lib/voice/voice_capture.hpp"
#include "platform/desktop.hpp"
#include "lib/watch/watch.hpp"
#include "runtime/folders.hpp"
#include "runtime/log.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_url.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace fw = ulo::fw;

namespace {
constexpr const char* kLog = "ulo_lib";

void step(std::string_view what) { ulo::log::info(kLog, "start-up: {}", what); }

// The main loop's ports as start-up plugs them together: the real link, fresh tokens, the
// browser sign-in, the seam context job and the typing thread. (The loop's microphone, the voice
// path, is given to it beside these.)
class StartupLoopPorts final : public LinkPorts {
public:
  link::TokenRequest token_request(App app, TokenWatch token_watch) override {
    return [app, token_watch]() { return fresh_token(app, token_watch); };
  }
  void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch) override {
    seam::send_seam_job(std::move(app), std::move(guard), std::move(link), std::move(token_watch));
  }
  void start_typing(App app, rt::Receiver<std::string> texts) override {
    seam::start_typing_thread(typing_, std::move(app), std::move(texts));
  }
  void sign_in(App app) override { ulo_lib::sign_in(app); }

private:
  rt::ThreadSet typing_;  // the typing thread, joined when the loop lets its ports go
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The setup step

ulo::Result<void> setup_app(const std::shared_ptr<ShellApp>& shell, SetupInputs in) {
  App app = shell;
  AppState& st = shell->state();
  auto tasks = in.tasks ? in.tasks : st.tasks;
  auto& fwk = shell->framework();

  step("analytics");
  shell->set_analytics(ulo::analytics::analytics_init(*app, ulo::analytics::built_in_settings(), tasks));

  step("placing the round window");
  // Its page hears events only once it has loaded and listens (`mode_now`).
  st.page_listens->store(false);
  if (auto r = place_main_window(app); !r) return r;
  // Shown as soon as it covers its monitor, not after the whole setup step; the steps below need
  // no window on the screen.
  if (auto* desk = desktop_of(app))
    if (auto win = desk->window("main")) (void)win->show();
  (void)tasks->spawn([app]() { return place_main_window_later(app); });

  step("hotkeys");
  {
    auto custom = hotkeys::load_hotkeys_file(app->app_dir());
    std::vector<HotkeyEntry> entries = hotkeys::resolve_hotkeys(custom, hotkeys::hotkey_env_lookup);
    register_hotkeys(*app, entries);
    store_hotkey_entries(st.keys, std::move(entries));
  }

  step("settings");
  restore_microphone(*app);
  restore_look(*app);
  // The loop's first message: it takes its core queue before any key or command reaches it.
  if (auto mode = load_mode(*app)) post_core(*app, turn::post_msg::ModeRead{std::move(*mode)});

  step("tray");
  auto menu = build_tray_menu(app);
  if (!menu) return menu.error();
  const auto& icon = fwk.context().default_icon;
  if (!icon) return ulo::Error("no bundled icon for the tray");
  std::weak_ptr<ShellApp> weak = shell;
  auto tray = fwk.create_tray(
      "ulo", *icon, "Tolvex", std::move(menu.value()),
      [weak, busy = st.busy, rp = st.restart_pending](fw::Application&, const std::string& item) {
        if (auto s = weak.lock()) on_tray_menu_event(s, item, busy, rp);
      });
  if (!tray) return tray.error();

  step("account follower and microphone watch");
  (void)tasks->spawn([app]() { return follow_account_email(app); });
  // The watcher is a plain thread of the program's (`AppState::threads`), which the end stops.
  audio::spawn_mic_watch(app);
  // The first turn's stream, so that the listen key finds it open and paused.
  audio::open_ahead(*st.threads, st.chosen_microphone.get());

  std::string server = ulo::server_ws_url();

  step("gate");
  (void)tasks->spawn([app, tw = st.token_watch, tx = st.msg_tx]() { return gate::fetch_pending(app, tw, tx, false); });
  (void)tasks->spawn([app, tw = st.token_watch, tx = st.msg_tx, gk = st.gate_keys, busy = st.busy]() {
    return gate::recheck_waiting_send(app, tw, tx, gk, busy);
  });

  auto task_waiting = make_flag(false);
  auto told = std::make_shared<ToldCell>();

  step("watch socket and developer mode");
  {
    auto save = [](ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> bytes) {
      save_task_file_job(std::move(name), std::move(bytes), std::move(dir));
    };
    auto ports = default_watch_ports(app, st.token_watch, st.msg_tx, save);
    (void)tasks->spawn([app, server, tw = st.token_watch, tx = st.msg_tx, task_waiting, told, ports]() {
      return watch_socket(app, server, tw, tx, task_waiting, told, ports);
    });
    (void)tasks->spawn([app, tw = st.token_watch, dev = st.dev_mode]() { return poll_dev_mode(app, tw, dev); });
  }

  step("main loop");
  {
    std::string version = fwk.context().version;
    // One set of flags for the loop, the gate's recheck, the watch socket and the update loop.
    LoopConfig cfg = loop_config_from_state(app, st.busy, st.restart_pending, told);
    cfg.server = server;
    cfg.version = version;
    cfg.rx = std::move(in.msg_rx);
    auto ports = std::make_shared<StartupLoopPorts>();
    auto capture = std::make_shared<VoiceCapturePorts>();
    auto holder = std::make_shared<LoopConfig>(std::move(cfg));
    (void)tasks->spawn([holder, ports, capture]() { return run_main_loop(std::move(*holder), ports, capture); });
  }

  step("cursor loop");
  (void)tasks->spawn([app]() { return track_cursor(app); });

  step("update loop");
  (void)tasks->spawn([app, busy = st.busy, rp = st.restart_pending]() { return update_loop(app, busy, rp); });

  step("session keeper");
  {
    auto rx = std::make_shared<TokenReceiver>(std::move(in.token_rx));
    (void)tasks->spawn([app, rx]() { return keep_session(app, std::move(*rx)); });
  }
  step("ready");
  return {};
}

// ---------------------------------------------------------------------------------------------
// run

// The end of the setup step's tasks and the session's, and of the program's plain threads: all
// stopped on their own signals, then joined within one grace (the threads after the tasks, which
// may still start one).
static void stop_and_join(rt::TaskGroup& tasks, Session* session, rt::ThreadSet& threads,
                          std::chrono::milliseconds grace) {
  tasks.stop();
  if (session) session->tasks.stop();
  threads.request_stop();
  const auto until = std::chrono::steady_clock::now() + grace;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  (void)tasks.join(left());
  if (session) (void)session->tasks.join(left());
  (void)threads.join(left());
}

ulo::Result<fw::Context> build_context_on_big_stack() {
  struct Job {
    std::optional<fw::Context> out;
    std::string error;
  } job;
  auto body = [](void* p) {
    auto* j = static_cast<Job*>(p);
    try {
      j->out = build_context(embedded_page_store());
    } catch (const std::exception& e) {
      j->error = e.what();
    }
  };
  if (!ulo::platform::raw::run_on_own_stack(8u << 20, body, &job))
    return ulo::Error("unable to create thread with 8MiB stack");
  if (!job.out) return ulo::Error("building the configuration: " + job.error);
  return std::move(*job.out);
}

int run(int argc, char** argv) {
  // Before any thread starts: large blocks go back to the system as soon as they are freed.
  rt::tune_memory();

  // The key store's prompting calls belong to the run: declared before everything that may ask
  // the key store, so that its end (bounded) comes after theirs.
  ulo::platform::KeyPromptOwner key_prompts;

  // The runtime is declared next, so that it goes after the rest: once the window loop has ended, its
  // shutdown raises the stop signal, gives the tasks a moment (the open links close in it), stops
  // the timers and joins the pools. Its threads start only once the paint path is chosen (below).
  std::optional<rt::Runtime> runtime;

  // What needs no thread is done while the GL probe (started in main) runs beside it.
  // TLS for every client, before any network use (no clean-up at exit).
  ulo::platform::init_tls();

  // The main queue.
  auto [msg_tx, msg_rx] = rt::channel<turn::Msg>(kMainQueueRoom);

  // The gate's answer keys: a key that does not parse stops the start.
  Services sv;
  sv.state = std::make_shared<AppState>();
  auto& state = sv.state;
  for (const auto* k : {&state->gate_keys->yes_key, &state->gate_keys->no_key})
    if (auto r = fw::parse_key(*k); !r) {
      ulo::log::error(kLog, "the gate key {} does not parse: {}", *k, r.error());
      return 1;
    }

  // The first hotkey resolution, before the user's own keys are read.
  store_hotkey_entries(state->keys, hotkeys::resolve_hotkeys({}, hotkeys::hotkey_env_lookup));

  // The shared values.
  auto made = make_session(state->token_watch, [](AppHandle& a, std::string t) { emit_line(a, std::move(t)); });
  state->session = made.session;
  state->msg_tx = msg_tx;

  // The probe's answer, before any thread of the program's own: on the software path the
  // environment that GTK and WebKit read is set now. The round window's settings below follow the
  // choice. A machine without a graphics device paints in software whatever the probe says, so
  // there the probe runs on beside the start instead of holding it.
  ulo::platform::choose_graphics();
  runtime.emplace();
  // The program's tasks (the setup step's, and what the parts that live as long as the program
  // start): the end stops them on their group's signal and joins them before the runtime shuts
  // down.
  auto tasks = state->tasks;
  const auto grace = rt::Runtime::Options{}.grace;

  // The configuration and the pages, on a thread with a deep stack.
  auto context = build_context_on_big_stack();
  if (!context) {
    ulo::log::error(kLog, "{}", context.error());
    return 1;
  }

  // The application handle over the framework, then the framework's handlers and the setup step.
  sv.framework = fw::Application::create(std::move(context.value()));
  auto& fwk = sv.framework;
  sv.app = std::make_shared<ShellApp>(fwk, state);
  sv.app->set_self(sv.app);
  // The framework holds its handlers for as long as it runs; they reach the handle weakly.
  std::weak_ptr<ShellApp> weak = sv.app;
  fwk->set_invoke_handler([weak](fw::Invocation&& inv) {
    auto s = weak.lock();
    return s ? handle_invoke(s, std::move(inv)) : false;
  });
  ulo::log::set_level(ulo::log::Level::Info);
  if (auto dir = ulo::folders::log_dir_path()) ulo::log::init_file(*dir);
  fwk->set_shortcut_handler([weak](const fw::KeyChord& k, fw::KeyState s) {
    if (auto sh = weak.lock()) on_shortcut(sh, k, s);
  });
  fwk->on_window_event([weak](fw::Window& w, const fw::WindowEvent& e) {
    if (e.kind != fw::WindowEvent::Kind::FileDrop) return;
    if (auto sh = weak.lock())
      on_main_window_drop(sh, w.label(), std::vector<std::filesystem::path>(e.paths.begin(), e.paths.end()));
  });
  SetupInputs inputs{std::move(msg_rx), std::move(made.token_rx), tasks};
  auto inputs_p = std::make_shared<SetupInputs>(std::move(inputs));
  fwk->set_setup([weak, inputs_p](fw::Application&) -> ulo::Result<void> {
    auto s = weak.lock();
    if (!s) return ulo::Error("the application is gone");
    return setup_app(s, std::move(*inputs_p));
  });
  std::vector<std::string> args(argv, argv + argc);
  fwk->set_restart_argv(args);
  // An exit or a restart during a refresh would lose the rotated refresh token. The runtime's end
  // comes here too, before a restart's exec, so that the links close with their close messages
  // (a meeting with its end) whichever way the program ends.
  fwk->on_ending([session = state->session, &runtime, tasks, threads = state->threads, grace] {
    if (session) session->settle(kSettleBound);
    stop_and_join(*tasks, session.get(), *threads, grace);
    runtime->shutdown();
  });

  // Ctrl+C and SIGTERM end the program as the tray's quit does: the same orderly end and the
  // same last line.
  std::weak_ptr<fw::Application> weak_fwk = fwk;
  ulo::platform::on_stop_signals([weak_fwk](int sig) {
    ulo::log::info(kLog, "quit on {}", ulo::platform::raw::is_interrupt_signal(sig) ? "SIGINT" : "SIGTERM");
    if (auto f = weak_fwk.lock()) f->exit(0);
  });

  // The window event loop, until the program exits.
  ulo::log::info(kLog, "ulo {} starting", kAppVersion);
  // Without a graphics device the probe answers beside the start, once the window loop runs.
  ulo::platform::on_graphics_reason([](const std::string& reason) { ulo::log::info(kLog, "round window {}", reason); });
  int status = fwk->run();
  ulo::log::info(kLog, "ulo ends with status {}", status);
  stop_and_join(*tasks, state->session.get(), *state->threads, grace);
  runtime->shutdown();
  return status;
}

}  // namespace ulo_lib

int ulo_app_main(int argc, char** argv) { return ulo_lib::run(argc, argv); }
