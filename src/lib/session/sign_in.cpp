// The browser sign-in: authorization code flow with PKCE (S256) and a loopback redirect.
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/session/session.hpp"
#include "runtime/encoding.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace log = ulo::log;
using ulo::Error;

namespace {

constexpr std::string_view kScope = "openid email offline_access";

// A failure tagged with the reason word analytics get; untagged ones count as "other".
struct SignInFailure {
  Error error;
  std::optional<std::string> reason;
};

// How one sign-in ended: tokens, a failure, or neither when the program ended the wait.
struct Outcome {
  std::optional<oidc::TokenResponse> tokens;
  std::optional<SignInFailure> failure;
};

Outcome failed(Error e, std::optional<std::string> reason) {
  Outcome o;
  o.failure = SignInFailure{std::move(e), std::move(reason)};
  return o;
}

// Everything up to and including the answer to the browser.
rt::Task<Outcome> run_sign_in(App app, std::shared_ptr<Session> session, std::uint64_t epoch) {
  const std::string issuer = oidc::issuer_url();
  const std::string cid = oidc::client_id();
  if (issuer.empty() || cid.empty())
    co_return failed(Error("no Drel account configured in this build"), "not_configured");

  auto discovering = oidc::discover(issuer);
  auto disc = co_await discovering;
  if (!disc) co_return failed(disc.error(), "discovery");

  auto listener = oidc::LoopbackListener::bind();
  if (!listener) co_return failed(listener.error(), "loopback");
  const std::string redirect = listener->redirect_uri();

  const auto pkce = oidc::pkce_pair();
  const std::string state = oidc::new_state();
  auto address = oidc::authorize_url(disc->authorization_endpoint, cid, redirect, kScope, pkce.challenge, state);
  if (!address) co_return failed(address.error(), "discovery");

  log::info(log::kCore, "opening the Drel account sign-in in the browser");
  emit_line_event(*app, "Sign in in your browser");
  if (auto opened = app->open_url(*address); !opened) co_return failed(opened.error(), "browser");

  // Only this sign-in's own callback ends the wait: any other request to the port is answered
  // 404 and the browser can still come back.
  auto waiting = listener->wait_for_request(session->sign_in_options.wait, state);
  auto request = co_await waiting;
  if (!request) {
    const auto* why = request.error().find<oidc::WaitFailure>();
    if (why && why->kind == oidc::WaitFailure::Stopped) co_return Outcome{};
    bool timeout = why && why->kind == oidc::WaitFailure::Timeout;
    co_return failed(request.error(), timeout ? "timeout" : "callback");
  }
  auto connection = std::move(request->connection);

  auto parsed = oidc::parse_callback_request(request->first_line);
  if (!parsed) {
    auto answering = oidc::answer_browser(std::move(connection), std::nullopt);
    co_await answering;
    co_return failed(parsed.error(), "callback");
  }

  Outcome out;
  if (auto* refused = std::get_if<oidc::CallbackError>(&*parsed)) {
    out = failed(Error(fmt::format("the sign-in was refused: {}", refused->error)),
                 refused->error == "access_denied" ? "cancelled" : "denied");
  } else {
    auto& code = std::get<oidc::CallbackCode>(*parsed);
    if (code.state != state) {
      out = failed(Error("the callback's state does not match this sign-in"), std::nullopt);
    } else {
      auto exchange = oidc::token_request(disc->token_endpoint,
                                          oidc::authorization_code_form(cid, redirect, code.code, pkce.verifier));
      auto tokens = co_await exchange;
      if (!tokens) out = failed(tokens.error(), "exchange_failed");
      else if (session->epoch() != epoch)
        // Signed out while the browser was busy: a sign-out wins over an answer in flight.
        out = failed(Error("signed out while this sign-in ran; its tokens are dropped"), std::nullopt);
      else out.tokens = std::move(*tokens);
    }
  }

  if (out.tokens) {
    std::string location = oidc::signed_in_page();
    if (out.tokens->id_token) {
      // The subject comes from outside: encoded, it can never end the Location header.
      if (auto sub = oidc::jwt_claim(*out.tokens->id_token, "sub"))
        location += "#sub=" + ulo::enc::percent_encode(*sub);
    }
    auto answering = oidc::answer_browser(std::move(connection), std::move(location));
    co_await answering;
    session->show_line(*app, "Signed in");
  } else {
    auto answering = oidc::answer_browser(std::move(connection), std::nullopt);
    co_await answering;
  }
  co_return out;
}

// Clears `signing_in` when the task ends, however it ends.
struct SigningInGuard {
  std::shared_ptr<Session> session;
  ~SigningInGuard() {
    if (session) session->signing_in.store(false);
  }
};

}  // namespace

void sign_in(const App& app) { sign_in(app, app->state().session); }

void sign_in(const App& app, const std::shared_ptr<Session>& session) {
  if (!session) return;
  if (session->signing_in.exchange(true)) return;
  (void)app->capture("sign in started", nlohmann::json::object());
  (void)session->tasks.spawn(browser_sign_in(app, session));
}

rt::Task<void> browser_sign_in(App app, std::shared_ptr<Session> session) {
  SigningInGuard guard{session};
  const std::uint64_t epoch = session->epoch();
  Outcome out;
  try {
    auto running = run_sign_in(app, session, epoch);
    out = co_await running;
  } catch (const std::exception& e) {
    out = failed(Error(fmt::format("the sign-in stopped: {}", e.what())), std::nullopt);
  }

  if (out.tokens) {
    (void)app->capture("sign in completed", nlohmann::json::object());
    // Waits for room when the keeper is behind; a keeper that is gone drops them.
    auto handing = session->token_tx.send(SignedIn{std::move(*out.tokens), epoch});
    (void)co_await handing;
  } else if (!out.failure) {
    log::info(log::kCore, "sign-in given up: the program is ending");
  } else {
    const SignInFailure& f = *out.failure;
    log::warn(log::kCore, "sign-in did not finish: {:?}", f.error);
    nlohmann::json props = {{"reason", f.reason.value_or("other")}};
    (void)app->capture("sign in failed", std::move(props));
    session->show_line(*app, "Sign-in did not finish");
  }
  // The guard clears `signing_in` last.
}

}  // namespace ulo_lib
