// The command table and the dispatcher.
#include "lib/commands/commands.hpp"

#include <cmath>

#include "lib/base/page_events.hpp"
#include "lib/core/emit.hpp"
#include "lib/core/gate.hpp"
#include "lib/core/mode.hpp"
#include "lib/base/state.hpp"
#include "lib/core/post.hpp"
#include "lib/session/session.hpp"
#include "lib/commands/arg_list.hpp"
#include "lib/commands/commands_args.hpp"
#include "lib/desktop/cursor.hpp"
#include "lib/desktop/desktop.hpp"
#include "lib/desktop/pages.hpp"
#include "lib/commands/shell_commands.hpp"
#include "runtime/async.hpp"
#include "runtime/encoding.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace {
using enum ArgKind;
// Each list below serves twice: `command_table` turns it into the row's `args` with `arg_defs`,
// and the body reads the same list through `read_args`. The order of the keys is the order of the
// values a body unpacks, so swapping "w" and "h" in `kBoxAtArgs` would swap them in `box_at`
// without a compile error, both being numbers.
constexpr std::tuple kJsLogArgs{Arg<text>{"level"}, Arg<text>{"message"}};
constexpr std::tuple kUloAtArgs{Arg<number>{"x"}, Arg<number>{"y"}, Arg<number>{"r"}};
constexpr std::tuple kBoxAtArgs{Arg<number>{"x"}, Arg<number>{"y"}, Arg<number>{"w"}, Arg<number>{"h"}};
constexpr std::tuple kBubblesAtArgs{Arg<areas>{"areas"}};
constexpr std::tuple kPlaybackDoneArgs{Arg<unsigned_int>{"gen"}};
constexpr std::tuple kModeSetArgs{Arg<text>{"mode"}};
constexpr std::tuple kShowPagesArgs{Arg<page>{"page"}};
constexpr std::tuple kGateClickArgs{Arg<flag>{"send"}};
constexpr std::tuple kGateEditArgs{Arg<draft_edits>{"edits"}};
constexpr std::tuple kGateEditingArgs{Arg<flag>{"on"}};

// The page's console, forwarded ("[webview] {}").
void js_log(const App&, ulo::fw::Invocation& inv) {
  auto args = read_args(inv, kJsLogArgs);
  // `read_args` has already rejected the call when it gives nothing, so the body leaves without a
  // second answer. The other bodies that take arguments rely on the same rule.
  if (!args) return;
  const auto& [level, message] = *args;
  // Any level other than "error" and "warn" is logged as info, so an unknown level still reaches
  // the log and the call still resolves.
  if (level == "error") ulo::log::error("ulo_lib", "[webview] {}", message);
  else if (level == "warn") ulo::log::warn("ulo_lib", "[webview] {}", message);
  else ulo::log::info("ulo_lib", "[webview] {}", message);
  inv.resolve(nullptr);
}

namespace fw = ulo::fw;
using InvPtr = std::shared_ptr<fw::Invocation>;

void ulo_at(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kUloAtArgs);
  if (!args) return;
  const auto [x, y, r] = *args;
  // The three numbers fill `Sphere` by position: x, y, then "r" as the radius. The same values go
  // to both calls, so the stored shape and the told figure agree.
  place_sphere(*app, Sphere{x, y, r});
  tell_figure(app, Sphere{x, y, r});
  inv.resolve(nullptr);
}

void box_at(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kBoxAtArgs);
  if (!args) return;
  const auto [x, y, w, h] = *args;
  place_confirm_box(*app, ConfirmBox{x, y, w, h});
  // Where the box sits when it appears, changes size or moves further than the ulo's breathing
  // carries it: what a pointer (or a test) must aim at.
  static ConfirmBox logged;
  // Compares with the box logged last, not with the box of the previous call, so a slow drift adds
  // up. With x logged at 100, calls with 103 and 106 log nothing, and 108 logs and becomes the new
  // reference. A change of width or height logs at once, however small. `logged` starts as all
  // zeros, so a first box with any size is logged. The static has no lock: the row runs `AtOnce`,
  // on the main thread.
  if (logged.width != w || logged.height != h || std::abs(logged.x - x) >= 8 || std::abs(logged.y - y) >= 8) {
    logged = ConfirmBox{x, y, w, h};
    ulo::log::info("ulo_lib", "confirmation box at {},{} {}x{}", x, y, w, h);
  }
  inv.resolve(nullptr);
}

// The boxes' shadows ride along with their areas ("shadows", a member the areas' reader leaves
// alone): the round window paints them under its page where the page's own would darken. A list
// that does not read changes nothing, and never costs the areas.
void tell_box_shadows(const App& app, const fw::Invocation& inv) {
  if (!fw::arg_value(inv, "shadows")) return;
  // Read directly and not through `read_args`, which would reject the call on a refusal. Here the
  // error is dropped and `bubbles_at` still resolves.
  auto boxes = arg_box_shadows(inv, "shadows");
  if (!boxes) return;
  if (auto* d = desktop_of(app))
    if (auto w = d->window("main")) (void)w->set_box_shadows(std::move(boxes.value()));
}

void bubbles_at(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kBubblesAtArgs);
  if (!args) return;
  // `args` is not const here, so the vector of areas is moved out and not copied. The areas are
  // stored before the shadows are looked at, so nothing about the shadows can hold them back.
  place_hit_areas(*app, std::move(std::get<0>(*args)));
  tell_box_shadows(app, inv);
  inv.resolve(nullptr);
}

// Never waits: a full or closed queue drops the tap.
void ulo_tap(const App& app, fw::Invocation& inv) {
  (void)app->state().msg_tx.try_send(turn::Msg{std::nullopt, turn::input::Press{}});
  inv.resolve(nullptr);
}

void playback_done(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kPlaybackDoneArgs);
  if (!args) return;
  // The generation travels as the first member of the message, where `ulo_tap` passes none. As
  // there, `try_send` does not wait and its result is dropped, so the page gets null even when the
  // queue had no room.
  const auto [gen] = *args;
  (void)app->state().msg_tx.try_send(turn::Msg{gen, turn::input::PlaybackDone{}});
  inv.resolve(nullptr);
}

void mode_now(const App& app, fw::Invocation& inv) {
  // The flag is raised before the mode is read and sent, so code that checks it during `emit_mode`
  // already finds the page listening. The page learns the mode from the event; the call itself
  // answers null.
  app->state().page_listens->store(true);
  auto mode = app->state().mode.get();
  emit_mode(*app, mode);
  inv.resolve(nullptr);
}

// The page's mode names (exact); "feedback" is only ever sent, never taken.
std::optional<turn::Mode> mode_from_name(std::string_view name) {
  if (name == "normal") return turn::Mode::normal();
  if (name == "dictate") return turn::Mode::dictate();
  if (name == "meeting") return turn::Mode::meeting();
  // Every "record" makes a fresh id, so asking for it twice gives two different modes, unlike the
  // other names.
  if (name == "record") return turn::Mode::record(ulo::enc::uuid_v4());
  return std::nullopt;
}

void mode_set(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kModeSetArgs);
  if (!args) return;
  const auto& [name] = *args;
  // The mode cell is not written here, because the main loop owns it; the wish goes through
  // `set_mode`. An unknown name changes nothing and leaves a warning in the log, and the page
  // still gets null.
  if (auto m = mode_from_name(name)) set_mode(*app, std::move(*m));
  else ulo::log::warn("ulo_lib", "mode_set: unknown mode {}", name);
  inv.resolve(nullptr);
}

void dev_now(const App& app, fw::Invocation& inv) {
  bool dev = app->state().dev_mode->load();
  // The flag reaches the page as an event, not as the answer of this call, which is null.
  app->emit(event::dev, dev_payload(DevFlag{dev}));
  inv.resolve(nullptr);
}

void pending_now(const App& app, fw::Invocation& inv) {
  // The call resolves right after this returns and carries no result of it.
  gate::pending_now_task(app, app->state().token_watch);
  inv.resolve(nullptr);
}

void get_token(const App& app, fw::Invocation& inv) {
  // Takes one copy of the token, so the check and the answer see the same value even if the
  // session changes it in between. Signed out gives null, not a rejection.
  auto token = app->state().token_watch.get();
  if (token) inv.resolve(*token);
  else inv.resolve(nullptr);
}

void sign_in_cmd(const App& app, fw::Invocation& inv) {
  sign_in(app);
  inv.resolve(nullptr);
}

// The task bodies take `app` and `inv` by value, so the coroutine's frame holds its own handles.
// References would dangle once the task is suspended and the lambda that started it in
// `handle_invoke` is gone.
ulo::rt::Task<void> show_pages(App app, InvPtr inv) {
  auto args = read_args(*inv, kShowPagesArgs);
  if (!args) co_return;
  const Page page = std::get<0>(*args);
  auto r = open_pages_window(app, page);
  if (r) inv->resolve(nullptr);
  else inv->reject_text(fmt::format("{}", r.error()));
}

ulo::rt::Task<void> gate_click(App app, InvPtr inv) {
  auto args = read_args(*inv, kGateClickArgs);
  if (!args) co_return;
  const bool send = std::get<0>(*args);
  ulo::log::info("ulo_lib", "gate answer {} by a click on {}", send ? "send" : "cancel", send ? "Yes" : "No");
  auto answer = gate::answer_gate(app, app->state().token_watch, app->state().msg_tx, std::string(), send);
  // The page's call stays open until the gate's exchange has ended. Nothing the exchange gives is
  // looked at, so the answer is null whichever way it went.
  co_await answer;
  inv->resolve(nullptr);
}

ulo::rt::Task<void> gate_edit(App app, InvPtr inv) {
  auto args = read_args(*inv, kGateEditArgs);
  if (!args) co_return;
  std::vector<DraftEdit> edits = std::move(std::get<0>(*args));
  auto exchange = gate::edit_gate(app, app->state().token_watch, app->state().msg_tx, std::move(edits));
  auto refusal = co_await exchange;
  // A value here is the refusal's text and rejects the call; no value means that the edits were
  // taken.
  if (refusal) inv->reject_text(*refusal);
  else inv->resolve(nullptr);
}

ulo::rt::Task<void> gate_editing(App app, InvPtr inv) {
  auto args = read_args(*inv, kGateEditingArgs);
  if (!args) co_return;
  const bool on = std::get<0>(*args);
  // The try covers both the post and the wait for its answer, as either may throw. The resolve
  // stands after it, so both ways out answer the call once.
  try {
    auto asked = ask_core(app, turn::post_msg::Editing{on});
    (void)co_await std::move(asked);
  } catch (const std::exception&) {
    // Logged by the loop, or the program ends: the page's call is answered all the same.
  }
  inv->resolve(nullptr);
}

// Works in two stages: the main loop decides in its step whether a press is needed, then this task
// posts it. No press needed: `sent` stays true and the call resolves. The ask throws: `press` was
// never assigned, so nothing is posted and the call is rejected. A press is needed: the result of
// the send decides.
ulo::rt::Task<void> feedback_click(App app, InvPtr inv) {
  auto& st = app->state();
  bool press = false;
  bool sent = true;
  try {
    auto asked = ask_core(app, turn::post_msg::FeedbackClick{});
    press = co_await std::move(asked);
  } catch (const std::exception&) {
    sent = false;
  }
  // The press waits for room on the main queue here, never in the loop, which takes that queue.
  if (press) {
    // Uses `send` and not the `try_send` of `ulo_tap`: a full queue delays this press and does not
    // drop it. Waiting is allowed because the row runs `AsTask`.
    auto pressed = st.msg_tx.send(turn::Msg{std::nullopt, turn::input::Press{}});
    sent = co_await pressed;
  }
  if (sent) inv->resolve(nullptr);
  else inv->reject_text("the ulo's runtime is gone");
}
}  // namespace

// The table is built on the first call and kept for the rest of the run, so the reference stays
// valid. A row sets `body` when it runs `AtOnce` and `task` when it runs `AsTask`; `handle_invoke`
// looks at the one that `runs` selects.
const std::vector<Command>& command_table() {
  // A name without a row is answered by the framework as not found.
  static const std::vector<Command> table = {
      {.name = "js_log",
       .runs = Runs::AtOnce,
       .body = js_log,
       .groups = kRoundWindow,
       .args = arg_defs(kJsLogArgs),
       .returns = Returns::null},
      {.name = "ulo_at",
       .runs = Runs::AtOnce,
       .body = ulo_at,
       .groups = kRoundWindow,
       .args = arg_defs(kUloAtArgs),
       .returns = Returns::null},
      {.name = "box_at",
       .runs = Runs::AtOnce,
       .body = box_at,
       .groups = kRoundWindow,
       .args = arg_defs(kBoxAtArgs),
       .returns = Returns::null},
      {.name = "bubbles_at",
       .runs = Runs::AtOnce,
       .body = bubbles_at,
       .groups = kRoundWindow,
       .args = arg_defs(kBubblesAtArgs),
       .returns = Returns::null},
      {.name = "ulo_tap",
       .runs = Runs::AtOnce,
       .body = ulo_tap,
       .groups = kRoundWindow,
       .args = {},
       .returns = Returns::null},
      {.name = "playback_done",
       .runs = Runs::AtOnce,
       .body = playback_done,
       .groups = kRoundWindow,
       .args = arg_defs(kPlaybackDoneArgs),
       .returns = Returns::null},
      {.name = "mode_now",
       .runs = Runs::AtOnce,
       .body = mode_now,
       .groups = kRoundWindow,
       .args = {},
       .returns = Returns::null},
      {.name = "mode_set",
       .runs = Runs::AtOnce,
       .body = mode_set,
       .groups = kRoundWindow,
       .args = arg_defs(kModeSetArgs),
       .returns = Returns::null},
      {.name = "dev_now",
       .runs = Runs::AtOnce,
       .body = dev_now,
       .groups = kRoundWindow,
       .args = {},
       .returns = Returns::null},
      {.name = "pending_now",
       .runs = Runs::AtOnce,
       .body = pending_now,
       .groups = kRoundWindow,
       .args = {},
       .returns = Returns::null},
      {.name = "get_token",
       .runs = Runs::AtOnce,
       .body = get_token,
       .groups = kAccountPages,
       .args = {},
       .returns = Returns::optional_text},
      {.name = "sign_in",
       .runs = Runs::AtOnce,
       .body = sign_in_cmd,
       .groups = kAccountPages,
       .args = {},
       .returns = Returns::null},
      {.name = "show_pages",
       .runs = Runs::AsTask,
       .task = show_pages,
       .groups = kRoundWindow,
       .args = arg_defs(kShowPagesArgs),
       .returns = Returns::null},
      {.name = "gate_click",
       .runs = Runs::AsTask,
       .task = gate_click,
       .groups = kRoundWindow,
       .args = arg_defs(kGateClickArgs),
       .returns = Returns::null},
      {.name = "gate_edit",
       .runs = Runs::AsTask,
       .task = gate_edit,
       .groups = kRoundWindow,
       .args = arg_defs(kGateEditArgs),
       .returns = Returns::null},
      {.name = "gate_editing",
       .runs = Runs::AsTask,
       .task = gate_editing,
       .groups = kRoundWindow,
       .args = arg_defs(kGateEditingArgs),
       .returns = Returns::null},
      {.name = "feedback_click",
       .runs = Runs::AsTask,
       .task = feedback_click,
       .groups = kRoundWindow,
       .args = {},
       .returns = Returns::null},
      {.name = "hotkeys_get",
       .runs = Runs::AtOnce,
       .body = hotkeys_get_cmd,
       .groups = kPagesWindow,
       .args = {},
       .returns = Returns::hotkey_rows},
      {.name = "hotkeys_set",
       .runs = Runs::AtOnce,
       .body = hotkeys_set_cmd,
       .groups = kPagesWindow,
       .args = arg_defs(kHotkeysSetArgs),
       .returns = Returns::hotkey_rows},
      {.name = "hotkeys_reset",
       .runs = Runs::AtOnce,
       .body = hotkeys_reset_cmd,
       .groups = kPagesWindow,
       .args = arg_defs(kHotkeysResetArgs),
       .returns = Returns::hotkey_rows},
      {.name = "hotkeys_capture",
       .runs = Runs::AtOnce,
       .body = hotkeys_capture_cmd,
       .groups = kPagesWindow,
       .args = arg_defs(kHotkeysCaptureArgs),
       .returns = Returns::null},
      {.name = "mics_get",
       .runs = Runs::AtOnce,
       .body = mics_get_cmd,
       .groups = kPagesWindow,
       .args = {},
       .returns = Returns::mic_list},
      {.name = "mic_set",
       .runs = Runs::AtOnce,
       .body = mic_set_cmd,
       .groups = kPagesWindow,
       .args = arg_defs(kMicSetArgs),
       .returns = Returns::mic_list},
      {.name = "ulo_size_get",
       .runs = Runs::AtOnce,
       .body = ulo_size_get_cmd,
       .groups = kRoundWindow | kPagesWindow,
       .args = {},
       .returns = Returns::unsigned_int},
      {.name = "ulo_size_set",
       .runs = Runs::AtOnce,
       .body = ulo_size_set_cmd,
       .groups = kPagesWindow,
       .args = arg_defs(kUloSizeSetArgs),
       .returns = Returns::unsigned_int},
      {.name = "compact_get",
       .runs = Runs::AtOnce,
       .body = compact_get_cmd,
       .groups = kRoundWindow | kPagesWindow,
       .args = {},
       .returns = Returns::flag},
      {.name = "compact_set",
       .runs = Runs::AtOnce,
       .body = compact_set_cmd,
       .groups = kPagesWindow,
       .args = arg_defs(kCompactSetArgs),
       .returns = Returns::flag},
  };
  return table;
}

bool handle_invoke(const App& app, ulo::fw::Invocation&& inv) {
  return handle_invoke(app, std::move(inv), command_table());
}

// True means that the call was taken over here, answered or handed to a task. False means that no
// row has the name; `inv` has not been moved from then, so the caller can still answer it.
bool handle_invoke(const App& app, ulo::fw::Invocation&& inv, const std::vector<Command>& table) {
  for (const auto& c : table) {
    // Names are compared exactly, and the first matching row wins; a later row with the same name
    // would never be reached.
    if (c.name != inv.name()) continue;
    if (c.runs == Runs::AtOnce) {
      c.body(app, inv);
      return true;
    }
    // As a task: the whole call moves into it; nothing waits for it.
    auto shared = std::make_shared<ulo::fw::Invocation>(std::move(inv));
    // Copies the function out of the row, because the task may run after this returns and a table
    // passed in by the caller need not live that long.
    auto task = c.task;
    if (!task) {
      // Takes the name from the row, since `inv` has been moved from by now. The call is answered
      // here, hence true and not false.
      shared->reject_text(ulo::fw::not_found_text(c.name));
      return true;
    }
    (void)app->state().tasks->spawn([app, shared, task]() { return task(app, shared); });
    // Says that the task was started, not that it has finished; the body answers through `shared`
    // later.
    return true;
  }
  return false;
}

}  // namespace ulo_lib
