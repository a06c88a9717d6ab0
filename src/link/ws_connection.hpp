#pragma once
// The inside of one WebSocket connection (private to the link: Beast in here). Everything but
// `mu` and `current_read` belongs to the strand; the dial (ws_dial.cpp) fills it, ws.cpp runs it.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link/slot.hpp"
#include "link/ws.hpp"

namespace ulo_lib::link {

using WsStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// "{n}" seconds as the error texts say it (1.5, 30).
std::string seconds_text(std::chrono::milliseconds d);

// A message is read straight into the string it is handed on in (no second copy of a large one),
// and the buffer's limit enforces the message cap: a frame whose header announces more than the
// room left fails the read with buffer_overflow before its payload is read. (Beast's
// read_message_max would first run a close handshake whose TLS teardown error then replaces the
// size error.)
struct WsConnection::ReadSlot : Slot<WsRead> {
  explicit ReadSlot(std::size_t limit) : buf(data, limit) {}
  std::string data;
  boost::asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>> buf;
};

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  using Counted = ulo::Result<std::optional<WsConnection::WireCounts>>;
  struct WriteSlot : Slot<Counted> {
    WsMessage msg;
  };

  WsStrand strand;
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::steady_timer timer;
  std::unique_ptr<boost::asio::ssl::context> ctx;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  std::string subprotocol;
  std::size_t max_message = 0;
  std::shared_ptr<const WsTransport> transport;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds write_stall{0};
  std::chrono::milliseconds ack_settle{0};
  std::chrono::milliseconds close_bound{0};
  boost::asio::steady_timer stall_timer;
  boost::asio::steady_timer close_timer;
  // A duplicate of the socket, only for the kernel's byte counts: it stays open until this
  // object goes, so the counts can still be read after a failure closed the socket itself.
  int wire_fd = -1;

  // Guarded by `mu` (touched from task threads).
  std::mutex mu;
  std::shared_ptr<ReadSlot> current_read;

  // Strand only.
  std::deque<std::shared_ptr<WriteSlot>> writes;
  bool closed = false;
  bool closing = false;  // our close message is on its way
  bool timed_out = false;
  bool open = false;  // the upgrade succeeded
  // Keeps the runtime's end waiting while a close handshake runs, so that it is not dropped.
  std::shared_ptr<void> close_ticket;
  std::optional<std::string> gave_up;  // why this side gave the connection up (a stalled write)

  Impl();
  ~Impl();

  boost::beast::tcp_stream& tcp_layer() {
    return tls ? boost::beast::get_lowest_layer(*tls) : boost::beast::get_lowest_layer(*plain);
  }
  template <class F>
  void with_ws(F&& f) {
    if (tls) f(*tls);
    else f(*plain);
  }

  // Drops the socket and stops every timer at once.
  void do_close();
  // The close of our own: the close message, the peer's answer within close_bound, then the
  // socket goes (the timer takes it down when the peer does not answer in time).
  void close_gracefully(std::shared_ptr<void> ticket);
  void start_read(std::shared_ptr<ReadSlot> slot);

  // The write queue: one write in flight, the next started when it completes.
  void queue_write(std::shared_ptr<WriteSlot> slot);
  std::optional<WsConnection::WireCounts> counts() const;
  // A write that waits while the peer acknowledges nothing for write_stall gives the connection
  // up: a peer that stopped reading would otherwise hold the link (and its frames) forever.
  void arm_stall(const std::shared_ptr<WriteSlot>& slot, std::optional<std::uint64_t> acked);
  void write_next();
};

}  // namespace ulo_lib::link
