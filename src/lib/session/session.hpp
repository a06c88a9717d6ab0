#pragma once
// The Drel account session of the running program: the shared `Session` record, the session
// keeper (launch restore, timed and woken refreshes, installing token answers), the fresh-token
// rule used before every WebSocket dial and upload, the account follower that keeps the tray in
// step, the browser sign-in, sign-out, and the stored refresh token.
//
// Start-up makes the pair once and keeps the Session in AppState (beside `token_watch`, the same
// cell the Session holds):
//
//   auto made = ulo_lib::make_session(state.token_watch,
//                                     [](AppHandle& a, std::string t) { emit_line(a, std::move(t)); });
//   state.session = made.session;
//   ...
//   tasks->spawn(keep_session(app, std::move(made.token_rx)));   // last task of setup, in the
//                                                                // program's group
//
// Callers elsewhere:
//   std::string token = co_await fresh_token(app, state.token_watch);  // before a dial or upload
//   sign_in(app);                                                      // never waits
//   sign_out(app);                                                     // tray item "signout"
//   session.refresh_wake.notify_one();                                 // server refused with 401
//
// A sign-out wins over every token answer still in flight: it raises the Session's epoch, and an
// answer that was asked for under an older epoch is dropped instead of installed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/base/refresh_token.hpp"
#include "lib/base/state.hpp"
#include "oidc/oidc.hpp"
#include "runtime/async.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib {

using WallClock = std::chrono::system_clock;

// The wall clock that token lifetimes are measured on: the system clock.
WallClock::time_point wall_now();
// A session's wall clock, given to it when it is made (tests pass one that jumps, standing for a
// suspend, when the wall clock runs on and the runtime's clock does not).
using WallClockFn = std::function<WallClock::time_point()>;
// While a timed refresh is due, the keeper looks at the wall clock at least this often, so that
// after a suspend and resume it refreshes on time instead of when the paused timer runs out.
inline constexpr std::chrono::seconds kWallCheck{60};

// One token answer on its way to the keeper, with the epoch under which it was asked for.
struct SignedIn {
  oidc::TokenResponse tokens;
  std::uint64_t epoch = 0;
};
inline constexpr std::size_t kTokenQueueRoom = 4;
using TokenSender = ulo::rt::Sender<SignedIn>;
using TokenReceiver = ulo::rt::Receiver<SignedIn>;

// Shows a caption line ("Signed in", "Sign-in did not finish", "Signed out"). Start-up passes the
// core's `emit_line`; tests pass a recorder.
using ShowLine = std::function<void(AppHandle&, std::string)>;
// Emits "ulo:line" {"text"} only (the default when no ShowLine is given).
void emit_line_event(AppHandle& app, std::string text);

// How the browser sign-in waits for the browser (tests shorten the bounds). Given to the Session
// when it is made.
struct SignInOptions {
  oidc::WaitBounds wait{};
};

// The sign-in state shared by reference.
struct Session {
  Session(TokenWatch watch, TokenSender tx, ShowLine show_line, SignInOptions sign_in = {});
  Session(TokenWatch watch, TokenSender tx, ShowLine show_line, SignInOptions sign_in, WallClockFn wall_clock);

  // The browser sign-in sends each token answer here; the keeper owns the receiving half.
  TokenSender token_tx;
  // Wakes the keeper for an early refresh; one stored wake-up at most.
  ulo::rt::Notify refresh_wake;
  // A browser sign-in runs.
  std::atomic<bool> signing_in{false};
  // The latest access token; the same cell as AppState::token_watch, which everyone else reads.
  // Written only through `store_access_token`.
  TokenWatch token_watch;
  ShowLine show_line;
  // How this session's browser sign-ins wait.
  const SignInOptions sign_in_options;
  // What token lifetimes are measured on.
  const WallClockFn wall_clock;

  // The ID token of the latest token answer that carried one.
  std::optional<std::string> last_id_token() const;
  void set_last_id_token(std::optional<std::string> t);
  std::optional<std::string> take_last_id_token();

  // This run's refresh token when the stored file does not hold it (its save failed, or there
  // is no folder): refreshes use it before the file. Cleared by a successful save, a refusal and
  // sign-out. Never logged, never written in clear.
  std::optional<std::string> held_refresh_token() const;
  void hold_refresh_token(std::optional<std::string> t);

  // When the current access token expires; starts at the Unix epoch.
  WallClock::time_point expires_at() const;
  void set_expires_at(WallClock::time_point t);

  // Raised by every sign-out. A token answer asked for under an older epoch is never installed.
  std::uint64_t epoch() const { return epoch_.load(); }

  // Held while a token answer is installed and while sign-out clears the session, so that the
  // epoch check and the writes of `token_watch` and the stored file happen as one step.
  std::mutex& install_lock() { return install_m_; }
  // Raises the epoch; call with `install_lock` held.
  void raise_epoch() { epoch_.fetch_add(1); }
  // The access token's one writer (an installed token answer, a refused refresh, sign-out); call
  // with `install_lock` held, so that no other writer comes between. Gives the token it replaced.
  std::optional<std::string> store_access_token(std::optional<std::string> t);

  // A refresh spends the stored refresh token: the provider rotates it, and only the answer holds
  // the new one. The program must not end between the two, or its next run sends the spent token
  // and is refused (and the provider revokes the whole chain). Every refresh counts itself here
  // from before it reads the stored token until its answer is installed or dropped.
  // False, counting nothing, once `settle` has been called: the program is ending.
  bool begin_exchange();
  void end_exchange();
  // For the program's end (exit or restart): no refresh starts any more, and the ones under way
  // are waited for, at most `bound`. True when none is left.
  bool settle(std::chrono::milliseconds bound);
  // Refreshes under way now.
  int exchanges() const;

  // The session's own tasks (a browser sign-in, a sign-out's revocation): the program's end stops
  // and joins them.
  ulo::rt::TaskGroup tasks;

private:
  mutable std::mutex id_m_;
  std::optional<std::string> last_id_token_;
  mutable std::mutex held_m_;
  std::optional<std::string> held_refresh_;
  mutable std::mutex exp_m_;
  WallClock::time_point expires_at_{};
  std::mutex install_m_;
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::mutex ex_m_;
  std::condition_variable ex_cv_;
  int exchanges_ = 0;
  bool ending_ = false;
};

// How long the program's end waits for a refresh under way (the token request's own limit is
// longer; a provider that slow has most likely not rotated anything either).
inline constexpr std::chrono::milliseconds kSettleBound{5000};

struct MadeSession {
  std::shared_ptr<Session> session;
  TokenReceiver token_rx;  // for keep_session
};
// A Session around `watch` with a token queue of room 4. Without `show_line` the caption lines go
// out as plain "ulo:line" events.
MadeSession make_session(TokenWatch watch, ShowLine show_line = {}, SignInOptions sign_in = {});
// The same on the given wall clock.
MadeSession make_session(TokenWatch watch, ShowLine show_line, SignInOptions sign_in, WallClockFn wall_clock);

// ---------------------------------------------------------------------------------------------
// Session keeper

// The delay before the timed refresh of a token that lives `expires_in` seconds:
// max(5, min(E - 10, floor(4E / 5))) seconds (E - 10 counts as 0 below 10; 4E saturates).
std::chrono::seconds refresh_delay(std::uint64_t expires_in);

// Installs one token answer asked for under `epoch` (runs in the keeper's task). Returns false,
// installing nothing, when a sign-out came since.
bool apply_tokens(AppHandle& app, Session& session, const oidc::TokenResponse& tokens, std::uint64_t epoch);

// Offers the token this run holds in memory (its save failed: a locked key store, or a prompt
// the user had not answered yet) to the file again; on success the file holds it and the run
// holds none. Nothing happens after a sign-out or a newer token meanwhile. The keeper calls it
// every kLockedRetry while a token is held.
bool save_held_token(AppHandle& app, Session& session);

// One refresh with the stored refresh token; the delay before the next timed refresh, or none
// when no timer is to run (no stored token, a refusal, a sign-out came first).
ulo::rt::Task<std::optional<std::chrono::seconds>> refresh_session(App app, std::shared_ptr<Session> session);

// The keeper task: launch restore, "app launched", the last run's crash report, the first
// sign-in when nothing is stored; then for ever the three-way wait (token answer, wake-up,
// timer). Started once, as setup's last task; never ends.
ulo::rt::Task<void> keep_session(App app, TokenReceiver token_rx);
// The same with the Session given explicitly (tests, and callers without AppState).
ulo::rt::Task<void> keep_session(App app, std::shared_ptr<Session> session, TokenReceiver token_rx);

// ---------------------------------------------------------------------------------------------
// Fresh-token rule and account follower

// The access token to send on a dial or an upload: the current one while it stays valid for
// more than 30 s; an empty text at once when none is held; otherwise wake the keeper and wait at
// most 5 s for a new one, then take whatever is held. Never fails.
ulo::rt::Task<std::string> fresh_token(App app, TokenWatch token_watch);
ulo::rt::Task<std::string> fresh_token(std::shared_ptr<Session> session);

// Rebuilds the tray menu whenever the signed-in state or the account's e-mail changes. Started
// once by setup right after the tray icon; runs until the cell can no longer change.
ulo::rt::Task<void> follow_account_email(App app);
ulo::rt::Task<void> follow_account_email(App app, std::shared_ptr<Session> session);

// The account's e-mail: the "email" claim of the last ID token.
std::optional<std::string> account_email(const Session& session);

// ---------------------------------------------------------------------------------------------
// Browser sign-in

// Starts a browser sign-in unless one runs; returns at once.
void sign_in(const App& app);
void sign_in(const App& app, const std::shared_ptr<Session>& session);

// The sign-in task itself (sign_in spawns it after setting `signing_in`).
ulo::rt::Task<void> browser_sign_in(App app, std::shared_ptr<Session> session);

// ---------------------------------------------------------------------------------------------
// Sign-out

// The local part (tray item "signout"): clears the stored token, `token_watch` and the ID token,
// tells analytics and the page, then starts the network part. Never fails.
void sign_out(const App& app);
void sign_out(const App& app, const std::shared_ptr<Session>& session);

// The network part: DELETE {server}/grant with the old token, revocation of the refresh token,
// the provider's end-session page. Every failure is a warning only.
ulo::rt::Task<void> finish_sign_out(App app, std::optional<std::string> old_access_token,
                                    std::optional<std::string> refresh_token, std::optional<std::string> id_token);

// ---------------------------------------------------------------------------------------------
// Stored refresh token ("refresh-token" in the application's folder)

// Its reading (`refresh_token_path`, `read_refresh_token`, `read_stored_token`) is in
// lib/base/refresh_token.hpp, included above; the writing and the removal are the account's.
// After this many seconds a sign-in waiting for a locked Secret Service is tried again.
inline constexpr std::chrono::seconds kLockedRetry{30};
// Seals and writes the token (0600, in a 0700 folder, through a temporary file and a rename).
// False, with a warning that never names the token, when any of it failed.
bool save_refresh_token(const std::filesystem::path& path, const std::string& token);
// Deletes the file; every failure (a missing file too) is ignored.
void remove_refresh_token(const std::filesystem::path& path);

}  // namespace ulo_lib
