#pragma once
// A signed-out application for the account code's tests: a fresh application folder, the
// managed state with its Session, and a recording application handle.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/state.hpp"
#include "lib/session/session.hpp"
#include "runtime/async.hpp"
#include "runtime/encoding.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"
#include "support/eventually.hpp"  // eventually
#include "support/test_server.hpp"

namespace ulo_test {

// FakeApp plus the analytics calls the account code makes.
class SessionApp : public FakeApp {
public:
  using FakeApp::FakeApp;
  void identify(const std::string& s) override { note("identify:" + s); }
  void reset_identity() override { note("reset_identity"); }
  void report_last_panic() override { note("report_last_panic"); }
  void drop_stale_user_id(const std::string& s) override { note("drop_stale_user_id:" + s); }
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  int count(const std::string& call) const {
    std::lock_guard l(m_);
    int n = 0;
    for (auto& c : calls_)
      if (c == call) ++n;
    return n;
  }
  int captured_count(const std::string& name) const {
    int n = 0;
    for (auto& e : captured())
      if (e.name == name) ++n;
    return n;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : events_named("ulo:line")) out.push_back(nlohmann::json::parse(e.payload).at("text"));
    return out;
  }

private:
  void note(std::string c) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

struct SessionEnv {
  std::filesystem::path root;
  std::filesystem::path dir;  // the application folder (not made yet)
  ulo_lib::AppState state;
  std::shared_ptr<SessionApp> app;
  ulo_lib::TokenReceiver token_rx;
  // How far the session's wall clock runs ahead of the system's (a suspend it slept through).
  std::shared_ptr<std::atomic<std::int64_t>> wall_shift = std::make_shared<std::atomic<std::int64_t>>(0);

  SessionEnv() {
    // Every peer of these tests is on loopback; nothing may fall back to a built-in address.
    ::setenv("ZITADEL_ISSUER", "http://127.0.0.1:9", 0);
    ::setenv("ZITADEL_ULO_CLIENT_ID", "300000000000000001", 0);
    ::setenv("TOLVEX_SERVER", "ws://127.0.0.1:9", 0);
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulo-session-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    dir = root / "app.tolvex.ulo";
    auto made = ulo_lib::make_session(state.token_watch, {}, {}, [shift = wall_shift] {
      return ulo_lib::WallClock::now() + std::chrono::seconds(shift->load());
    });
    state.session = made.session;
    token_rx = std::move(made.token_rx);
    app = std::make_shared<SessionApp>(&state, dir);
  }
  ~SessionEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ulo_lib::Session& session() { return *state.session; }
  void shift_wall_clock(std::chrono::seconds by) { wall_shift->fetch_add(by.count()); }
  std::filesystem::path token_file() const { return dir / "refresh-token"; }
  void store_plain_token(const std::string& t) {
    std::filesystem::create_directories(dir);
    std::ofstream(token_file(), std::ios::binary) << t;
  }
  std::optional<std::string> stored() const { return ulo_lib::read_refresh_token(token_file()); }
};

// Pauses the runtime's clock for a test; resumed however the test ends.
struct PausedTime {
  PausedTime() { ulo::rt::pause_time(); }
  ~PausedTime() { ulo::rt::resume_time(); }
};

inline std::string jwt_with(const nlohmann::json& claims) {
  return "eyJhbGciOiJub25lIn0." + ulo::enc::base64url_encode(claims.dump()) + ".sig";
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The query members of an address, decoded (a later repeat wins).
inline std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto u = ulo::enc::parse_url(url);
  if (!u || !u->query) return out;
  auto pairs = ulo::enc::form_decode(*u->query);
  if (pairs)
    for (auto& [k, v] : *pairs) out[k] = v;
  return out;
}

// An identity provider on loopback whose endpoints the test scripts (only its discovery document
// is set up), made the application's provider.
struct ScriptedProvider {
  TestServer srv;
  ScriptedProvider() {
    srv.route("GET", "/.well-known/openid-configuration",
              Reply::json(200, nlohmann::json{{"issuer", srv.base_url()},
                                              {"authorization_endpoint", srv.url("/authorize")},
                                              {"token_endpoint", srv.url("/token")},
                                              {"revocation_endpoint", srv.url("/revoke")},
                                              {"end_session_endpoint", srv.url("/end")}}
                                   .dump()));
    ::setenv("ZITADEL_ISSUER", srv.base_url().c_str(), 1);
    ::setenv("ZITADEL_ULO_CLIENT_ID", "300000000000000001", 1);
  }
  std::vector<Recorded> token_requests() const {
    std::vector<Recorded> out;
    for (auto& r : srv.requests())
      if (r.path == "/token") out.push_back(r);
    return out;
  }
};

}  // namespace ulo_test
