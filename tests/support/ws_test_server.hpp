#pragma once
// A scripted WebSocket server on loopback for tests: 127.0.0.1 on an ephemeral port, WSS with a
// TestCa certificate (or plain WS). Every opening request is recorded; each is answered by the
// next scripted `WsAnswer` (the last one repeats): accept with a chosen Sec-WebSocket-Protocol,
// refuse with an HTTP status and body, or stay silent. An accepted connection is handed to the
// connection script on a thread of its own as a `WsPeer`.
//
//   ulo_test::WsTestServer srv;                         // WSS, trusts TestCa::shared()
//   srv.answer({.protocol = "tolvex"});
//   srv.on_connection([](ulo_test::WsPeer& p) {
//     p.send_text(R"({"type":"reply","text":"hi"})");
//     auto m = p.recv();                                 // what the client sent
//     p.close();                                         // a close frame; p.drop(): TCP only
//   });
//   dial(srv.url("/loop?mode=chat"));
//   srv.requests()[0].protocol_header                   // "tolvex, tok"
//
// No Asio or Beast in this header. The destructor stops everything and joins the scripts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_server.hpp"  // closed_port

namespace ulo_test {

// How to answer one opening request.
struct WsAnswer {
  int status = 101;                                // other than 101: refuse with this status
  std::string body;                                // the refusal's body
  std::optional<std::string> protocol = "tolvex";  // echoed Sec-WebSocket-Protocol; none: left out
  bool silent = false;                             // take the TCP connection and never answer (no TLS)
};

// One opening request as the server read it.
struct WsRequestSeen {
  std::string target;                          // "/loop?mode=chat&..."
  std::optional<std::string> protocol_header;  // Sec-WebSocket-Protocol as sent
  std::string host_header;
};

struct WsFrame {
  bool binary = false;
  std::string data;
  bool operator==(const WsFrame&) const = default;
};

// One accepted connection (used from its script's thread).
class WsPeer {
public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const WsRequestSeen& request() const;
  // Sends one message; false when the connection is gone.
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  // The next message the client sent, in order; none after `timeout` or when the connection ended.
  std::optional<WsFrame> recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the client closed or dropped the connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A close frame (normal closure); the client's answer is awaited briefly.
  void close();
  // The TCP connection closed without any close frame.
  void drop();

private:
  std::shared_ptr<Impl> impl_;
};

class WsTestServer {
public:
  struct Options {
    bool tls = true;
  };
  WsTestServer();
  explicit WsTestServer(Options o);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "wss://127.0.0.1:{port}{path}" (or ws://).
  std::string url(std::string_view path = "") const;
  // The CA the certificate comes from (what the client must trust).
  const std::string& ca_pem() const;

  // The answers for the next opening requests, in order; the last one repeats.
  void answer(WsAnswer a);
  void answers(std::vector<WsAnswer> list);
  // The script for every accepted connection (default: read until the client leaves).
  void on_connection(std::function<void(WsPeer&)> script);

  // Opening requests seen (accepted or not), and TCP connections taken.
  std::vector<WsRequestSeen> requests() const;
  std::size_t tcp_accepts() const;
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_tcp_accepts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ulo_test
