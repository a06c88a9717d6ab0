// The Session record, the session keeper, the fresh-token rule and the account follower.
//
// Every co_await here waits on a named value: g++ 12 destroys an aggregate temporary (a braced
// record, a lambda) twice when it is made inside a co_await expression that suspends.
#include "lib/session/session.hpp"

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "analytics/identity.hpp"
#include "lib/base/page_events.hpp"
#include "lib/session/stored_token.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace log = ulo::log;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Session

void emit_line_event(AppHandle& app, std::string text) { app.emit(event::line, payload::text(text)); }

Session::Session(TokenWatch watch, TokenSender tx, ShowLine show, SignInOptions sign_in)
    : Session(std::move(watch), std::move(tx), std::move(show), sign_in, wall_now) {}

Session::Session(TokenWatch watch, TokenSender tx, ShowLine show, SignInOptions sign_in, WallClockFn clock)
    : token_tx(std::move(tx)),
      token_watch(std::move(watch)),
      show_line(std::move(show)),
      sign_in_options(sign_in),
      wall_clock(clock ? std::move(clock) : WallClockFn(wall_now)) {
  if (!show_line) show_line = emit_line_event;
}

std::optional<std::string> Session::last_id_token() const {
  std::lock_guard l(id_m_);
  return last_id_token_;
}
void Session::set_last_id_token(std::optional<std::string> t) {
  std::lock_guard l(id_m_);
  last_id_token_ = std::move(t);
}
std::optional<std::string> Session::take_last_id_token() {
  std::lock_guard l(id_m_);
  return std::exchange(last_id_token_, std::nullopt);
}
std::optional<std::string> Session::store_access_token(std::optional<std::string> t) {
  auto old = token_watch.get();
  token_watch.set(std::move(t));
  return old;
}
std::optional<std::string> Session::held_refresh_token() const {
  std::lock_guard l(held_m_);
  return held_refresh_;
}
void Session::hold_refresh_token(std::optional<std::string> t) {
  std::lock_guard l(held_m_);
  held_refresh_ = std::move(t);
}

bool Session::begin_exchange() {
  std::lock_guard l(ex_m_);
  if (ending_) return false;
  ++exchanges_;
  return true;
}
void Session::end_exchange() {
  {
    std::lock_guard l(ex_m_);
    --exchanges_;
  }
  ex_cv_.notify_all();
}
bool Session::settle(std::chrono::milliseconds bound) {
  std::unique_lock l(ex_m_);
  ending_ = true;
  if (exchanges_ > 0) log::info(log::kCore, "waiting for the refresh under way before the program ends");
  bool done = ex_cv_.wait_for(l, bound, [&] { return exchanges_ == 0; });
  if (!done) log::warn(log::kCore, "a refresh is still under way as the program ends; its answer is lost");
  return done;
}
int Session::exchanges() const {
  std::lock_guard l(ex_m_);
  return exchanges_;
}

WallClock::time_point wall_now() { return WallClock::now(); }

WallClock::time_point Session::expires_at() const {
  std::lock_guard l(exp_m_);
  return expires_at_;
}
void Session::set_expires_at(WallClock::time_point t) {
  std::lock_guard l(exp_m_);
  expires_at_ = t;
}

MadeSession make_session(TokenWatch watch, ShowLine show_line, SignInOptions sign_in) {
  return make_session(std::move(watch), std::move(show_line), sign_in, wall_now);
}

MadeSession make_session(TokenWatch watch, ShowLine show_line, SignInOptions sign_in, WallClockFn wall_clock) {
  auto [tx, rx] = rt::channel<SignedIn>(kTokenQueueRoom);
  MadeSession out;
  out.session =
      std::make_shared<Session>(std::move(watch), std::move(tx), std::move(show_line), sign_in, std::move(wall_clock));
  out.token_rx = std::move(rx);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keeper

std::chrono::seconds refresh_delay(std::uint64_t e) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t early = e < 10 ? 0 : e - 10;
  const std::uint64_t four_fifths = (e > kMax / 4 ? kMax : e * 4) / 5;
  std::uint64_t d = std::max<std::uint64_t>(5, std::min(early, four_fifths));
  // A timer past a century is the same as never, and its deadline still fits the clock.
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(d, kCap)));
}

namespace {

// The wall-clock time `secs` after `now`, clamped to the largest time the clock holds.
WallClock::time_point expiry_after(WallClock::time_point now, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(WallClock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return WallClock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// The keeper's three-way wait: a token answer (index 0; none once the queue has closed), a
// wake-up (1), or the timer (2), which never completes without a delay. The runtime's select
// tries the branches in a random order each time.
auto launch_select(TokenReceiver& rx, const bool& queue_open, const rt::Notify& wake, std::optional<rt::Sleep>& timer) {
  auto answer = rt::poll_fn<std::optional<SignedIn>>(
      [&rx, &queue_open](const rt::WakerPtr& w) -> std::optional<std::optional<SignedIn>> {
        if (!queue_open) return std::nullopt;
        return rx.poll_recv(w);
      });
  auto tick = rt::poll_fn<rt::Unit>([&timer](const rt::WakerPtr& w) -> std::optional<rt::Unit> {
    if (!timer) return std::nullopt;
    return timer->poll(w);
  });
  return rt::select(std::move(answer), wake.notified(), std::move(tick));
}

}  // namespace

namespace {
// The subject beside a stored refresh token, for analytics across runs.
void write_user_id(AppHandle& app, const std::string& sub) {
  if (auto user = ulo::analytics::analytics_file(app.app_dir(), "user-id")) ulo::analytics::write_id_file(*user, sub);
}
}  // namespace

bool apply_tokens(AppHandle& app, Session& session, const oidc::TokenResponse& tokens, std::uint64_t epoch) {
  // Everything that may wait (the key store) happens before the lock.
  std::optional<std::string> sub;
  if (tokens.id_token) sub = oidc::jwt_claim(*tokens.id_token, "sub");
  std::optional<std::filesystem::path> path;
  std::optional<ulo::Result<ulo::platform::Protected>> sealed;
  if (tokens.refresh_token) {
    path = refresh_token_path(app);
    if (path) sealed = ulo::platform::protect_secret(*tokens.refresh_token);
  }

  std::lock_guard l(session.install_lock());
  if (session.epoch() != epoch) {
    log::info(log::kCore, "signed out while the tokens were on their way; they are dropped");
    return false;
  }
  session.set_expires_at(expiry_after(session.wall_clock(), tokens.expires_in));
  if (tokens.id_token) {
    session.set_last_id_token(tokens.id_token);
    if (sub) app.identify(*sub);
  }
  bool saved = true;
  if (tokens.refresh_token && path) {
    if (sub) app.drop_stale_user_id(*sub);
    saved = write_sealed_refresh_token(*path, std::move(*sealed));
  }
  // The run keeps refreshing with a token the file could not take.
  if (tokens.refresh_token) session.hold_refresh_token(saved && path ? std::nullopt : tokens.refresh_token);
  if (saved && sub) write_user_id(app, *sub);
  (void)session.store_access_token(tokens.access_token);
  log::info(log::kCore, "signed in; access token for {} s", tokens.expires_in);
  return true;
}

bool save_held_token(AppHandle& app, Session& session) {
  auto held = session.held_refresh_token();
  if (!held) return false;
  auto path = refresh_token_path(app);
  if (!path) return false;
  const std::uint64_t epoch = session.epoch();
  // The key store may wait; the lock is taken after it, as in apply_tokens.
  auto sealed = ulo::platform::protect_secret(*held);
  if (!sealed) return false;  // still locked: the first failure was logged
  std::lock_guard l(session.install_lock());
  if (session.epoch() != epoch || session.held_refresh_token() != held) return false;
  if (!write_sealed_refresh_token(*path, std::move(*sealed))) return false;
  session.hold_refresh_token(std::nullopt);
  log::info(log::kCore, "the sign-in is stored now");
  if (auto id = session.last_id_token()) {
    if (auto sub = oidc::jwt_claim(*id, "sub")) write_user_id(app, *sub);
  }
  return true;
}

namespace {
// Counts one refresh for `Session::settle`, for as long as the refresh runs.
class Exchange {
public:
  explicit Exchange(Session& s) : s_(s), counted_(s.begin_exchange()) {}
  ~Exchange() {
    if (counted_) s_.end_exchange();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  explicit operator bool() const { return counted_; }

private:
  Session& s_;
  bool counted_;
};
}  // namespace

rt::Task<std::optional<std::chrono::seconds>> refresh_session(App app, std::shared_ptr<Session> session) {
  Exchange exchange(*session);
  if (!exchange) {
    log::info(log::kCore, "the program is ending; no refresh");
    co_return std::nullopt;
  }
  // Taken before the stored token is read: a sign-out from here on wins over this refresh.
  const std::uint64_t epoch = session->epoch();
  auto path = refresh_token_path(*app);
  // The token this run holds in memory (its save failed) is newer than the file's.
  auto stored = session->held_refresh_token();
  if (!stored && !path) co_return std::nullopt;
  if (!stored) {
    auto file = read_stored_token(*path);
    if (file.locked) {
      // Not a missing sign-in: wait for the unlock instead of sending the user to the browser.
      log::info(log::kCore, "the Secret Service is locked; the stored sign-in waits for it (trying again in {} s)",
                kLockedRetry.count());
      co_return kLockedRetry;
    }
    stored = std::move(file.token);
  }
  if (!stored) co_return std::nullopt;

  const std::string issuer = oidc::issuer_url();
  auto discovering = oidc::discover(issuer);
  auto disc = co_await discovering;
  if (!disc) {
    log::warn(log::kCore, "refresh failed ({:?}); trying again in 30 s", disc.error());
    co_return 30s;
  }
  const std::string cid = oidc::client_id();
  auto asking = oidc::token_request(disc->token_endpoint, oidc::refresh_form(cid, *stored));
  auto answer = co_await asking;
  if (answer) {
    if (!apply_tokens(*app, *session, *answer, epoch)) co_return std::nullopt;
    co_return refresh_delay(answer->expires_in);
  }
  if (oidc::is_token_refused(answer.error())) {
    {
      std::lock_guard l(session->install_lock());
      // Refused after a sign-out (which may have revoked it): the user is signed out already
      // and must not be sent to the browser.
      if (session->epoch() != epoch) co_return std::nullopt;
      log::warn(log::kCore, "refresh refused ({:?}); signing in again", answer.error());
      session->hold_refresh_token(std::nullopt);
      if (path) remove_refresh_token(*path);
      (void)session->store_access_token(std::nullopt);
    }
    app->reset_identity();
    sign_in(app, session);
    co_return std::nullopt;
  }
  log::warn(log::kCore, "refresh failed ({:?}); trying again in 30 s", answer.error());
  co_return 30s;
}

rt::Task<void> keep_session(App app, TokenReceiver token_rx) {
  auto session = app->state().session;
  auto keeper = keep_session(std::move(app), std::move(session), std::move(token_rx));
  co_await keeper;
}

rt::Task<void> keep_session(App app, std::shared_ptr<Session> session, TokenReceiver token_rx) {
  // Launch restore.
  bool stored = false;
  if (auto path = refresh_token_path(*app)) {
    auto file = read_stored_token(*path);
    stored = file.token.has_value() || file.locked;  // a locked one is waited for
  }
  std::optional<std::chrono::seconds> delay;
  if (stored) {
    auto refresh = refresh_session(app, session);
    delay = co_await refresh;
  }

  nlohmann::json props = {{"signed_in", session->token_watch.get().has_value()}};
  (void)app->capture("app launched", std::move(props));
  app->report_last_panic();
  if (!stored) sign_in(app, session);

  bool queue_open = true;
  // When the timed refresh is due, on the runtime's clock and on the wall clock. The runtime's
  // clock stops while the machine sleeps; the token's lifetime does not, so the timer wakes at
  // least every kWallCheck to compare the wall clock too.
  std::optional<rt::Clock::time_point> due;
  std::optional<WallClock::time_point> wall_due;
  auto set_due = [&] {
    due.reset();
    wall_due.reset();
    if (!delay) return;
    due = rt::now() + *delay;
    wall_due = session->wall_clock() + *delay;
  };
  set_due();
  for (;;) {
    // Every token answer and every refresh starts the countdown afresh (set_due below).
    std::optional<rt::Sleep> timer;
    // A token the file could not take is offered to it again every kLockedRetry.
    const bool unsaved = session->held_refresh_token().has_value();
    if (due || unsaved) {
      const rt::Clock::duration check = unsaved ? rt::Clock::duration(kLockedRetry) : rt::Clock::duration(kWallCheck);
      auto left = due ? std::max(rt::Clock::duration::zero(), *due - rt::now()) : check;
      timer.emplace(rt::sleep_for(std::min(left, check)));
    }
    // The runtime shutting down ends the keeper, wherever it waits.
    auto branches = launch_select(token_rx, queue_open, session->refresh_wake, timer);
    auto stop = rt::select(std::move(branches), rt::stop_signal().stopped());
    auto any = co_await stop;
    if (any.index() == 1) co_return;
    auto& got = std::get<0>(any);

    if (got.index() == 2 && (!due || (rt::now() < *due && session->wall_clock() < *wall_due))) {  // a check only
      if (unsaved) save_held_token(*app, *session);
      continue;
    }

    if (got.index() == 0) {
      auto& msg = std::get<0>(got);
      if (!msg) {
        // Cannot happen while the Session holds its sender; serve the other two branches.
        queue_open = false;
        continue;
      }
      if (apply_tokens(*app, *session, msg->tokens, msg->epoch)) delay = refresh_delay(msg->tokens.expires_in);
      else delay = std::nullopt;
    } else {
      auto refresh = refresh_session(app, session);
      delay = co_await refresh;
    }
    set_due();
  }
}

// ---------------------------------------------------------------------------------------------
// Fresh-token rule

rt::Task<std::string> fresh_token(std::shared_ptr<Session> session) {
  const auto limit = session->wall_clock() + 30s;
  const auto expires = session->expires_at();
  if (expires > limit) co_return session->token_watch.get().value_or("");

  auto sub = session->token_watch.subscribe();
  if (!sub.get_and_mark()) co_return std::string();
  session->refresh_wake.notify_one();
  // The keeper ends with the program and answers no more: the end takes the token in hand at once.
  auto wait = rt::until_stopped(rt::timeout(5s, sub.changed()), rt::stop_signal());
  auto changed = co_await wait;
  if (changed && !*changed)
    log::info(log::kCore, "the refresh did not finish in time; dialling with the token in hand");
  co_return session->token_watch.get().value_or("");
}

rt::Task<std::string> fresh_token(App app, TokenWatch token_watch) {
  auto session = app->state().session;
  if (!session) co_return token_watch.get().value_or("");
  auto fresh = fresh_token(std::move(session));
  co_return co_await fresh;
}

// ---------------------------------------------------------------------------------------------
// Account follower

std::optional<std::string> account_email(const Session& session) {
  auto id = session.last_id_token();
  if (!id) return std::nullopt;
  return oidc::jwt_claim(*id, "email");
}

rt::Task<void> follow_account_email(App app) {
  auto session = app->state().session;
  auto follower = follow_account_email(std::move(app), std::move(session));
  co_await follower;
}

rt::Task<void> follow_account_email(App app, std::shared_ptr<Session> session) {
  auto sub = session->token_watch.subscribe();
  std::optional<std::pair<bool, std::optional<std::string>>> shown;
  // Follows for the program's life: the runtime's end ends it.
  const auto stop = rt::stop_signal();
  for (;;) {
    const bool signed_in = sub.get_and_mark().has_value();
    std::pair<bool, std::optional<std::string>> now{signed_in, account_email(*session)};
    if (!shown || *shown != now) {
      if (app->refresh_tray_menu()) shown = std::move(now);
    }
    auto next = rt::until_stopped(sub.changed(), stop);
    if (!co_await next) co_return;
  }
}

}  // namespace ulo_lib
