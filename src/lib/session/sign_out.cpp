// Sign-out: the local part at once, the network part as a task of its own.
#include <nlohmann/json.hpp>

#include "lib/session/session.hpp"
#include "lib/base/page_events.hpp"
#include "lib/session/stored_token.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"
#include "runtime/server_url.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace log = ulo::log;
namespace http = ulo::http;

void sign_out(const App& app) { sign_out(app, app->state().session); }

// Clears everything local under the install lock, then passes the old tokens by value to
// `finish_sign_out`, which no longer finds them in the session. Without a session nothing happens.
void sign_out(const App& app, const std::shared_ptr<Session>& session) {
  if (!session) return;
  std::optional<std::string> stored_bytes;
  std::optional<std::string> old_access;
  std::optional<std::string> id_token;
  std::optional<std::string> held;
  auto path = refresh_token_path(*app);
  {
    // One step against token answers in flight: after it, none of them is installed.
    std::lock_guard l(session->install_lock());
    // An answer asked for under epoch 3 now meets epoch 4 and is dropped, in the keeper as in a
    // running browser sign-in.
    session->raise_epoch();
    if (path) {
      // Read before the file goes, since revocation still needs the token; decoding waits until
      // the lock is released.
      stored_bytes = read_token_bytes(*path);
      remove_refresh_token(*path);
    }
    // A held token left here would be used by the next refresh, ahead of the file.
    held = session->held_refresh_token();
    session->hold_refresh_token(std::nullopt);
    // The ID token goes before the access token, so whoever sees "signed out" finds no account.
    id_token = session->take_last_id_token();
    old_access = session->store_access_token(std::nullopt);
  }
  std::optional<std::string> refresh = std::move(held);  // the run's own is the newest
  // With neither a held nor a decodable stored token, `refresh` stays empty and revocation is
  // skipped.
  if (!refresh && stored_bytes) refresh = decode_token_bytes(*stored_bytes);

  log::info(log::kCore, "signing out");
  (void)app->capture("signed out", nlohmann::json::object());
  // Comes after the "signed out" capture, so that event is recorded before the identity is reset.
  app->reset_identity();
  session->show_line(*app, "Signed out");
  app->emit(event::lines, "[]");
  (void)session->tasks.spawn(finish_sign_out(app, std::move(old_access), std::move(refresh), std::move(id_token)));
}

// Tells the server first, then the provider, so a failed discovery ends only the provider's steps.
rt::Task<void> finish_sign_out(App app, std::optional<std::string> old_access, std::optional<std::string> refresh,
                               std::optional<std::string> id_token) {
  if (old_access) {
    http::Request req;
    req.method = "DELETE";
    req.url = ulo::server_base_url() + "/grant";
    req.headers.push_back({"Authorization", "Bearer " + *old_access});
    req.timeout = std::chrono::seconds(15);
    auto call = http::send(std::move(req));
    auto r = co_await call;
    // A 404 passes without a warning: there is no grant left to delete.
    if (!r) log::warn(log::kCore, "sign-out: the server could not be told: {}", r.error());
    else if (!r->ok() && r->status != 404)
      log::warn(log::kCore, "sign-out: the server kept its grant: {}", r->status_text());
  }

  const std::string cid = oidc::client_id();
  const std::string issuer = oidc::issuer_url();
  auto discovering = oidc::discover(issuer);
  auto disc = co_await discovering;
  if (!disc) {
    log::warn(log::kCore, "sign-out could not reach the Drel account: {:?}", disc.error());
    co_return;
  }

  if (disc->revocation_endpoint && refresh) {
    http::Request req;
    req.method = "POST";
    req.url = *disc->revocation_endpoint;
    req.form = oidc::Form{{"client_id", cid}, {"token", *refresh}};
    req.timeout = std::chrono::seconds(10);
    // A refused request is never sent, but the end-session page below still opens.
    if (auto ok = oidc::apply_provider_rules(req); !ok) {
      log::warn(log::kOidc, "revoking the refresh token: {}", ok.error());
    } else {
      auto call = http::send(std::move(req));
      auto r = co_await call;
      if (!r) log::warn(log::kOidc, "revoking the refresh token: {}", r.error());
    }
  }

  if (disc->end_session_endpoint) {
    // Reached last: the grant call may take up to 15 s and the revocation 10 s, with discovery
    // between them, before the browser opens.
    auto page = oidc::end_session_url(*disc->end_session_endpoint, cid, oidc::post_logout_redirect(issuer), id_token);
    if (!page) {
      log::warn(log::kCore, "opening the sign-out page: {}", page.error());
      co_return;
    }
    if (auto opened = app->open_url(*page); !opened)
      log::warn(log::kCore, "opening the sign-out page: {}", opened.error());
  }
}

}  // namespace ulo_lib
