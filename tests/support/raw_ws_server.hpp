#pragma once
// A plain-WS loopback server written against the socket itself, for tests that need exact control
// of the TCP connection under the WebSocket: its receive buffer is kept small, and `reset_after_
// stall` stops reading until the client can send no more, takes every byte the socket holds and
// makes sure all of it is acknowledged, then resets the connection (no close frame). Whatever
// the client's kernel still holds at that moment was never acknowledged.
//
//   ulo_test::RawWsServer srv;
//   srv.on_connection([](ulo_test::RawWsPeer& p) {
//     p.send_text(R"({"type":"meeting","id":"m"})");
//     while (auto f = p.recv()) ...
//     auto rest = p.reset_after_stall();     // the frames that had reached the socket
//   });
//   dial(srv.url("/loop?mode=meeting"));
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ws_test_server.hpp"

namespace ulo_test {

class RawWsPeer {
public:
  struct Impl;
  explicit RawWsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::string& target() const;
  bool send_text(std::string_view text);
  // Writes bytes as they are (a frame header of one's own, a piece of a payload); false when the
  // connection is gone or took nothing for `stall`.
  bool send_raw(std::string_view bytes, std::chrono::milliseconds stall = std::chrono::seconds(10));
  // The next data message (pings answered, pongs skipped); none when the connection ended or
  // `timeout` passed.
  std::optional<WsFrame> recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops reading until nothing more arrives (the client is held by the full window), then
  // gives every whole message that reached the socket and resets the connection.
  std::vector<WsFrame> reset_after_stall();
  // Waits until the client closed the connection (or it was reset here).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The code of the client's close message, once `recv` met one (it is not answered).
  std::optional<std::uint16_t> close_code() const;
  // Waits until the client's side of the socket is gone (end of stream or reset), reading and
  // dropping whatever still comes.
  bool wait_socket_end(std::chrono::milliseconds timeout);

private:
  std::shared_ptr<Impl> impl_;
};

class RawWsServer {
public:
  RawWsServer();
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;
  // "ws://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "") const;
  // The script for every accepted connection (answered with the protocol "tolvex").
  void on_connection(std::function<void(RawWsPeer&)> script);
  std::size_t accepts() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ulo_test
