#pragma once
// A WebSocket client over TCP or TLS (Boost.Beast inside; nothing of Asio or Beast in here).
//
// One connection: exactly one read and one write may be in flight at a time, from any tasks. A
// read is never cancelled (a cancelled Beast read ends the stream): `read()` returns the read in
// flight, or starts one, so a select loop that loses a round and calls `read()` again continues
// the same read and no message is lost.
//
//   auto c = co_await ws_dial({.url = "wss://host/loop?..", .protocols = "tolvex, tok"});
//   if (!c) ... c.error()                       // refused upgrade: payload HttpFailure in chain
//   auto m = co_await (*c)->read();             // Result<optional<WsMessage>>: none = ended
//   co_await (*c)->write({.binary = false, .data = "{}"});
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/frames.hpp"
#include "platform/tls_roots.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

namespace ulo_lib::link {

// The server's HTTP answer to a refused upgrade; rides as payload on the error that says so.
struct HttpFailure {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD; empty when there was none
};

// One address a host name led to: a numeric IP address and the port.
struct WsAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// The network as a connection meets it: the name lookup and whether the connection carries each
// message written. This one is the system's (its resolver; every message goes out); tests derive
// their own from it (a lookup that hangs, a connection that breaks at a given message).
class WsTransport {
public:
  virtual ~WsTransport() = default;
  // The addresses of `host` at `port`, in the resolver's order; runs on the pool for blocking
  // work. The error's text is the resolver's.
  virtual ulo::Result<std::vector<WsAddress>> lookup(const std::string& host, const std::string& port) const;
  // False when the connection breaks as `m` is written: the write fails and the connection closes.
  virtual bool carries(const WsMessage& m) const;
};
// The system's transport, shared.
std::shared_ptr<const WsTransport> system_ws_transport();

// How one dial goes: whoever starts a link passes these (the defaults are the program's own;
// tests pass theirs in code, never through the environment).
struct DialSettings {
  // TCP, TLS and the upgrade together; running out fails like a failed connection.
  std::chrono::milliseconds bound{15000};
  // Also trusted besides the system's public roots (tests: their own CA, PEM).
  std::optional<std::string> extra_ca_pem;
  // The system's bundle of public roots.
  std::string ca_bundle = ulo::platform::system_ca_bundle();
  // Larger incoming messages end the stream with a protocol error. Fits the largest task file.
  std::size_t max_message = 64u * 1024 * 1024;
  // After the upgrade: with nothing received for half this time a ping goes out; with nothing
  // received for all of it (the ping unanswered) the connection is given up. Zero: no bound.
  std::chrono::milliseconds idle_timeout{30000};
  // A write during which the peer acknowledges no byte for this long gives the connection up.
  std::chrono::milliseconds write_stall{30000};
  // How long `acked_wire_bytes` waits for acknowledgements still on their way.
  std::chrono::milliseconds ack_settle{1000};
  // How long a close of our own waits for the peer to answer its close message.
  std::chrono::milliseconds close_bound{1000};
  // The name lookup and the writes go through this.
  std::shared_ptr<const WsTransport> transport = system_ws_transport();
};

struct WsDialRequest {
  std::string url;        // ws:// or wss://, host, optional port, path and query
  std::string protocols;  // the Sec-WebSocket-Protocol value, e.g. "tolvex, {token}"; "" = none
  // The answer must name one of these (when `protocols` is set).
  std::vector<std::string> accepted;
  DialSettings settings;
};

// Result of one read: a message, nothing (the stream ended: closed by the peer or EOF), or the
// error of a failed read. A message over the size cap gives an error "message too large" with
// the payload WsTooLarge.
using WsRead = ulo::Result<std::optional<WsMessage>>;

// Rides on the error of a read that met a message over DialSettings::max_message.
struct WsTooLarge {
  std::size_t limit = 0;
};

class WsConnection {
public:
  struct Impl;
  struct ReadSlot;
  explicit WsConnection(std::shared_ptr<Impl> impl);
  // Closes as `close` does.
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // A pollable for the read in flight (started here when none is). Keep it across select rounds,
  // or call read() again: both lead to the same read.
  class ReadOp {
  public:
    using Output = WsRead;
    ReadOp() = default;
    ReadOp(std::shared_ptr<Impl> impl, std::shared_ptr<ReadSlot> slot)
        : impl_(std::move(impl)), slot_(std::move(slot)) {}
    bool valid() const { return bool(slot_); }
    std::optional<WsRead> poll(const ulo::rt::WakerPtr& w);

  private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<ReadSlot> slot_;
  };
  ReadOp read();

  // Writes one message (waits for the write before it). Error when the stream is gone.
  ulo::rt::Task<ulo::Result<void>> write(WsMessage m);

  // Byte counts of this connection's TCP stream as the kernel keeps them, on one common scale:
  // `written` is everything handed to the kernel so far (TLS records and WebSocket framing
  // included), `acked` what the peer's side has acknowledged of it.
  struct WireCounts {
    std::uint64_t written = 0;
    std::uint64_t acked = 0;
  };
  // Like `write`, and gives the counts taken right after the message went to the kernel: the
  // message ends at `written`. No counts when the system does not give them.
  ulo::rt::Task<ulo::Result<std::optional<WireCounts>>> write_counted(WsMessage m);
  // What the peer has acknowledged, after waiting up to DialSettings::ack_settle for
  // acknowledgements still due (until everything written is acknowledged or the connection was
  // reset). Call it before `close`. None when the system does not tell.
  ulo::rt::Task<std::optional<std::uint64_t>> acked_wire_bytes();

  // Ends the connection from this side: a close message (1000, normal closure), the peer's answer
  // awaited for at most DialSettings::close_bound, then the socket goes. A connection that broke
  // or was closed by the peer just goes. Reads in flight end; idempotent.
  void close();

  // The protocol the server named in its answer.
  const std::string& subprotocol() const;

private:
  std::shared_ptr<Impl> impl_;
};
using Connection = std::shared_ptr<WsConnection>;

// Checks that the address can make an opening request (scheme ws or wss, a host, a valid port).
// The error names what is wrong; dial_server wraps it in "building request".
ulo::Result<void> ws_check_url(std::string_view url);

// Dials: resolve, TCP (always direct, no proxy), TLS with SNI and host-name verification for
// wss, then the upgrade, all inside DialSettings::bound. Errors:
//   the client's own error (the caller adds "connecting to {url}");
//   a refused upgrade: "the server refused the upgrade: {status} {reason}" with HttpFailure.
ulo::rt::Task<ulo::Result<Connection>> ws_dial(WsDialRequest req);

}  // namespace ulo_lib::link
