#include "lib/update/update.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "lib/base/state.hpp"
#include "lib/core/emit.hpp"
#include "lib/core/post.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "update/download.hpp"
#include "update/install.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;
namespace rt = ulo::rt;
using ulo::log::kCore;

rt::Task<UpdateState::Guard> UpdateState::acquire(std::shared_ptr<UpdateState> s) {
  for (;;) {
    {
      std::lock_guard l(s->m_);
      if (!s->running_) {
        s->running_ = true;
        co_return Guard(s);
      }
    }
    auto wait = s->released_.notified();
    co_await wait;
  }
}

void UpdateState::release() {
  {
    std::lock_guard l(m_);
    running_ = false;
  }
  released_.notify_one();
}

std::shared_ptr<UpdateState> UpdateState::process() {
  static auto s = std::make_shared<UpdateState>();
  return s;
}

std::string installed_line(std::string_view version) { return fmt::format("Tolvex {} installed, restarting", version); }

std::string ready_line(std::string_view version) {
  return fmt::format("Tolvex {} is ready; it restarts when the ulo is idle", version);
}

namespace {

// The program is ending: a check takes no further step (no download, install or restart).
bool ending(const rt::StopSignal& stop, const char* step) {
  if (!stop.raised()) return false;
  ulo::log::info(kCore, "update check stopped before {}: the program is ending", step);
  return true;
}

void failed(AppHandle& app, bool verbose, const ulo::Error& e) {
  ulo::log::warn(kCore, "update check: {:?}", e);
  if (verbose) emit_line(app, "The update check failed");
}

// The lines after an install go to the round window's page, which hears them only once it
// listens: a check at start can install before the page has loaded. Waits for it a bounded while
// (a page that never comes does not hold the restart up); false when the program ends meanwhile.
constexpr std::chrono::seconds kPageWait{10};
constexpr std::chrono::milliseconds kPageLook{50};

rt::Task<bool> page_listening(Flag listens, rt::StopSignal stop) {
  for (auto waited = rt::Clock::duration::zero(); waited < kPageWait; waited += kPageLook) {
    if (listens->load()) co_return true;
    auto look = rt::until_stopped(rt::sleep_for(kPageLook), stop);
    if (!co_await look) co_return false;
  }
  ulo::log::info(kCore, "the page does not listen yet; the update's line goes out all the same");
  co_return true;
}

// After an install: restart now when the turn is idle or at the gate, else when it gets there.
// The main loop decides on its own busy flag and keeps the pending restart (the flags handed to
// the flow are the ones it publishes); the flow waits for that decision. A restart now comes once
// its line has been on the screen for a moment: the bounded wait is the flow's, and the program's
// end cuts it short (the new version is active and starts next time).
rt::Task<void> restart_or_wait(App app, std::string version) {
  const auto stop = rt::stop_signal();
  auto page = page_listening(app->state().page_listens, stop);
  if (!co_await std::move(page)) {
    (void)ending(stop, "the restart");
    co_return;
  }
  try {
    auto asked = ask_core_answer(app, turn::post_msg::UpdateInstalled{installed_line(version), ready_line(version)});
    CoreAnswer answer = co_await std::move(asked);
    if (answer.restart_after) {
      auto shown = rt::until_stopped(rt::sleep_for(*answer.restart_after), stop);
      if (!co_await shown) {
        (void)ending(stop, "the restart");
        co_return;
      }
      auto due = ask_core(app, turn::post_msg::RestartDue{});
      (void)co_await std::move(due);
    }
  } catch (const std::exception& ex) {
    ulo::log::warn(kCore, "update check: {}", ex.what());
  }
}

}  // namespace

namespace {
// How long the loop's end waits for a check under way at least. A check in its feed request cannot
// see the stop until the feed answers or times out, and the runtime's end does not wait again for
// a check its loop gave up on, so the wait covers the feed's bound (the program's end is bounded
// by its own grace all the same). One in a download goes on until that ends.
constexpr std::chrono::milliseconds kChecksEnd{500};
}  // namespace

// The flags are not read (see the header): the main loop restarts on its own.
rt::Task<void> check_for_update(App app, Flag /*busy*/, Flag /*restart_pending*/, bool verbose, UpdateOptions options) {
  const auto stop = rt::stop_signal();
  if (verbose) emit_line(*app, "Checking for updates\u2026");
  auto acquiring = UpdateState::acquire(options.state);
  auto guard = co_await std::move(acquiring);

  if (auto done = options.state->installed()) {
    // Installed by an earlier check and waiting for its restart: nothing to fetch again.
    auto waiting = restart_or_wait(app, *done);
    co_await std::move(waiting);
    co_return;
  }

  auto updater = ulo_update::make_updater(options.settings);
  if (!updater) {
    failed(*app, verbose, updater.error());
    co_return;
  }
  auto checking = ulo_update::check_release_feed(*updater, options.running_version,
                                                 std::string(ulo_update::build_arch()), options.bundle);
  auto found = co_await std::move(checking);
  if (!found) {
    failed(*app, verbose, found.error());
    co_return;
  }
  if (!*found) {
    if (verbose) emit_line(*app, fmt::format("Tolvex {} is the latest", options.running_version));
    co_return;
  }
  ulo_update::AvailableUpdate update = std::move(**found);
  if (ending(stop, "the download")) co_return;
  ulo::log::info(kCore, "update {} available, downloading", update.version);

  auto downloading = ulo_update::download_update(update, *updater);
  auto package = co_await std::move(downloading);
  if (!package) {
    failed(*app, verbose, package.error());
    co_return;
  }
  if (ending(stop, "the install")) co_return;
  // Unpacking and writing files block: off the workers.
  auto job = rt::spawn_blocking([update, bytes = std::move(*package), settings = updater->settings]() {
    return ulo_update::install_update(update, bytes, settings);
  });
  auto installed = co_await job;
  if (!installed) {
    failed(*app, verbose, ulo::Error("the installation job ended abnormally"));
    co_return;
  }
  if (!*installed) {
    failed(*app, verbose, installed->error());
    co_return;
  }
  ulo::log::info(kCore, "update {} installed", update.version);
  options.state->set_installed(update.version);

  nlohmann::json props = {{"from", options.running_version}, {"to", update.version}};
  auto delivery = app->capture("update installed", std::move(props));
  // Installed and active: a program that is ending starts the new version next time.
  if (ending(stop, "the restart")) co_return;
  (void)co_await delivery;  // delivered or not, the event's task has ended

  auto waiting = restart_or_wait(app, update.version);
  co_await std::move(waiting);
}

rt::Task<void> check_for_update(App app, Flag busy, Flag restart_pending, bool verbose) {
  auto check = check_for_update(std::move(app), std::move(busy), std::move(restart_pending), verbose, UpdateOptions{});
  co_await std::move(check);
}

rt::Task<void> update_loop(App app, Flag busy, Flag restart_pending, UpdateOptions options) {
  // Stops as soon as its owner stops: a check under way runs as a task of the loop's own group,
  // which takes no further step once that has stopped too, and the loop's end joins it.
  const auto stop = rt::stop_signal();
  // The program restarted into a new version has started: the old versions' folders go.
  if (auto self = ulo_update::running_program()) {
    fs::path root = options.settings.install_root;
    if (root.empty()) root = ulo_update::default_install_root().value_or(fs::path());
    if (!root.empty()) {
      // Awaited here; one still under way at the program's end gets the runtime's shutdown grace.
      auto tidy = rt::spawn_blocking([root, program = *self] { ulo_update::remove_old_versions(root, program); });
      auto tidied = rt::until_stopped(tidy, stop);
      if (!co_await tidied) co_return;
    }
  }
  rt::TaskGroup checks;
  for (;;) {
    auto check = check_for_update(app, busy, restart_pending, false, options);
    auto running = checks.spawn(std::move(check));
    auto checked = rt::until_stopped(running, stop);
    if (!co_await checked) break;
    auto pause = rt::until_stopped(rt::sleep_for(kUpdateInterval), stop);
    if (!co_await pause) break;
  }
  checks.stop();
  auto joined = checks.joined(std::max(kChecksEnd, options.settings.feed_timeout));
  (void)co_await std::move(joined);
}

rt::Task<void> update_loop(App app, Flag busy, Flag restart_pending) {
  auto loop = update_loop(std::move(app), std::move(busy), std::move(restart_pending), UpdateOptions{});
  co_await std::move(loop);
}

rt::Task<void> check_for_update_now(App app, Flag busy, Flag restart_pending, UpdateOptions options) {
  auto check = check_for_update(std::move(app), std::move(busy), std::move(restart_pending), true, std::move(options));
  co_await std::move(check);
}

rt::Task<void> check_for_update_now(App app, Flag busy, Flag restart_pending) {
  auto check = check_for_update_now(std::move(app), std::move(busy), std::move(restart_pending), UpdateOptions{});
  co_await std::move(check);
}

}  // namespace ulo_lib
