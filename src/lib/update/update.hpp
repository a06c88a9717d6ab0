#pragma once
// The program's update flow: one check (feed, download, signature, install), the six-hourly
// loop and the tray's check on request, with their caption lines.
//
// On Linux a verified package is unpacked as a new version and made the active one; the install
// returns, and the program then restarts at once when the turn is idle or waiting at the gate,
// or else sets `restart_pending` so that the main loop restarts it once the turn gets there. That
// decision is the main loop's (a message on its core queue, lib/core/post.hpp), over its own
// `busy` and `restart_pending`: the flags a caller hands in are those, as the loop publishes them.
//
// Start-up (setup step):   tasks->spawn(update_loop(app, busy, restart_pending));  // the program's group
// Tray item "check":       app->state().tasks->spawn(check_for_update_now(app, busy, restart_pending));
// The restart itself is `AppHandle::restart()`: exec `ulo_update::restart_target()` (the active
// version's program) with the running program's arguments, else the program's own file.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "runtime/async.hpp"
#include "runtime/sync.hpp"
#include "runtime/version.hpp"
#include "update/feed.hpp"

namespace ulo_lib {

// Time between the end of one periodic check and the start of the next.
inline constexpr std::chrono::seconds kUpdateInterval{21600};

// What one process shares between its checks: only one check runs at a time (a second one waits
// for it), and a version installed but not yet restarted into is not fetched again.
class UpdateState {
public:
  // Waits until no other check runs, then holds the turn until the guard goes.
  class Guard {
  public:
    explicit Guard(std::shared_ptr<UpdateState> s) : s_(std::move(s)) {}
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (s_) s_->release();
    }

  private:
    std::shared_ptr<UpdateState> s_;
  };
  static ulo::rt::Task<Guard> acquire(std::shared_ptr<UpdateState> s);

  std::optional<std::string> installed() const {
    std::lock_guard l(m_);
    return installed_;
  }
  void set_installed(std::string version) {
    std::lock_guard l(m_);
    installed_ = std::move(version);
  }
  bool running() const {
    std::lock_guard l(m_);
    return running_;
  }

  // The state of this process.
  static std::shared_ptr<UpdateState> process();

private:
  void release();
  mutable std::mutex m_;
  bool running_ = false;
  std::optional<std::string> installed_;
  ulo::rt::Notify released_;
};

// What a check works with; the defaults are this build's.
struct UpdateOptions {
  ulo_update::UpdaterSettings settings = ulo_update::built_in_updater_settings();
  std::string running_version = ulo::kVersion;
  ulo_update::BundleType bundle = ulo_update::current_bundle_type();
  std::shared_ptr<UpdateState> state = UpdateState::process();
};

// "Tolvex {} installed, restarting".
std::string installed_line(std::string_view version);
// "Tolvex {} is ready; it restarts when the ulo is idle".
std::string ready_line(std::string_view version);

// One check. `verbose` (the tray) shows "Checking for updates…", "Tolvex {} is the latest" and
// "The update check failed"; the lines after an install show whatever the flag.
// `busy` and `restart_pending` are not read, here nor by the loop and the tray's check below, which
// only pass them on: after an install the main loop decides between restarting now and later,
// over its own flags (it is asked on its core queue).
ulo::rt::Task<void> check_for_update(App app, Flag busy, Flag restart_pending, bool verbose);
ulo::rt::Task<void> check_for_update(App app, Flag busy, Flag restart_pending, bool verbose, UpdateOptions options);

// A check at once, then one 21,600 s after each check has ended; returns only when the runtime
// stops (at once, a check under way left to end by itself). Before the first check, a program
// that runs as the active installed version removes the other versions' folders
// (`ulo_update::remove_old_versions`): the version it was restarted from is no longer needed.
ulo::rt::Task<void> update_loop(App app, Flag busy, Flag restart_pending);
ulo::rt::Task<void> update_loop(App app, Flag busy, Flag restart_pending, UpdateOptions options);

// The tray's "check": one verbose check.
ulo::rt::Task<void> check_for_update_now(App app, Flag busy, Flag restart_pending);
ulo::rt::Task<void> check_for_update_now(App app, Flag busy, Flag restart_pending, UpdateOptions options);

}  // namespace ulo_lib
