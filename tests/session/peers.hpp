#pragma once
// Test peers for the account code: the development peers of tools/devserver (a real OpenID
// Connect provider and the Tolvex server's HTTP API) started as a child process, and a scripted
// browser that completes the provider's login form over HTTP with a cookie jar.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulo_test {

// `node tools/devserver/cli.js --ports=0 --print-json --stdin-lifeline`; its first stdout line
// names the addresses. Stopped (stdin closed, then SIGTERM) when destroyed.
class DevPeers {
public:
  explicit DevPeers(std::vector<std::string> extra_args = {});
  ~DevPeers();
  DevPeers(const DevPeers&) = delete;
  DevPeers& operator=(const DevPeers&) = delete;

  const nlohmann::json& info() const { return info_; }
  std::string issuer() const { return info_.at("issuer"); }
  std::string client_id() const { return info_.at("client_id"); }
  std::string server() const { return info_.at("server"); }
  std::string ws() const { return info_.at("ws"); }
  std::string login() const { return info_.at("login"); }
  std::string password() const { return info_.at("password"); }
  // Sets ZITADEL_ISSUER, ZITADEL_ULO_CLIENT_ID and TOLVEX_SERVER for this process.
  void export_env() const;

  // The control interface: a JSON call; the answer's body parsed (null when empty).
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;
  // Records of the provider ("token", "revocation", ...), in order.
  std::vector<nlohmann::json> provider_events(const std::string& event) const;
  // Real tokens of the development account (the whole browser sign-in, run by the peers).
  nlohmann::json mint_tokens() const;

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json info_;
};

// What the listener answered the scripted browser.
struct BrowserResult {
  bool reached_callback = false;
  std::string callback_url;  // the address the provider sent the browser to
  long status = 0;           // the listener's answer
  std::string location;      // its Location header
  std::string body;
  std::string error;  // set when the browser could not get that far
};

struct BrowserScript {
  std::string login;
  std::string password;
  // Called with the callback address before it is fetched; may change it (a forged state).
  std::function<std::string(std::string)> rewrite_callback;
  // Called before the callback is fetched (to open speculative connections, say).
  std::function<void(const std::string& callback)> before_callback;
};

// Follows the authorization address through the provider's login form to the loopback
// listener, whose answer it records without following it.
BrowserResult run_browser(const std::string& authorize_url, const BrowserScript& script);

// A browser on its own thread, started from the opener hook (which must not wait).
class BrowserThread {
public:
  BrowserThread() = default;
  ~BrowserThread();
  void start(std::string url, BrowserScript script);
  // Waits for the browser to finish (at most `timeout`); none when it did not.
  std::optional<BrowserResult> wait(std::chrono::seconds timeout = std::chrono::seconds(60));

private:
  std::thread t_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<BrowserResult> result_;
};

// Host and port of an http address ("127.0.0.1", 5000).
std::pair<std::string, int> host_port(const std::string& url);

}  // namespace ulo_test
