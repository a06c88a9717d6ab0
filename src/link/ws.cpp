// The WebSocket client on Boost.Beast, one connection's life after the dial (ws_dial.cpp): every
// operation on its strand, exactly one write in flight with a queue behind it. Completions are
// handed to the runtime's tasks through one-shot slots that wake their waiters.
#include "link/ws.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tcp_wire.hpp"
#include "link/ws_connection.hpp"
#include "platform/raw/files.hpp"
#include "platform/raw/sockets.hpp"
#include "runtime/io_context.hpp"

namespace ulo_lib::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ulo::Error;
using ulo::Result;
using tcp = asio::ip::tcp;

// Runs a dialled connection: reads, writes, closing and acknowledgement counts. Calls from task
// threads post to the strand, where Impl starts the Beast operation; its completion fills a slot,
// which wakes the waiting task. The write queue, the flags and the timers are touched on the
// strand, while finding the current read takes a mutex. Giving up on a stalled write records its
// reason before closing, so that the operations the close aborts report that reason.
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0); }

// The resolver and the timers are built on the strand, so their completions run in turn with the
// socket's and need no lock.
WsConnection::Impl::Impl()
    : strand(asio::make_strand(ulo::rt::io_context())),
      resolver(strand),
      timer(strand),
      stall_timer(strand),
      close_timer(strand) {}

// Pending handlers hold a shared pointer to this object, so the descriptor stays valid for the
// byte counts until the last of them has finished.
WsConnection::Impl::~Impl() {
  ulo::platform::raw::close_fd(wire_fd);
}

// May run more than once, for instance from the close timer and then from the aborted close
// handshake. Cancelled waits complete later with an error, which their handlers check for.
void WsConnection::Impl::do_close() {
  closed = true;
  boost::system::error_code ec;
  resolver.cancel();
  timer.cancel();
  stall_timer.cancel();
  close_timer.cancel();
  close_ticket.reset();
  if (wire_fd >= 0) ulo::platform::raw::shut_down_socket(wire_fd);  // the duplicate would keep it open
  // A dial that fails before its stream is made gets here with neither stream set.
  if (tls || plain) {
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp_layer().close();
  }
}

void WsConnection::Impl::close_gracefully(std::shared_ptr<void> ticket) {
  if (closed || closing) return;
  // A close handshake needs a finished upgrade and a stream that is still open; otherwise waiting
  // for an answer would only use up close_bound.
  bool usable = open && !gave_up;
  if (usable) with_ws([&](auto& s) { usable = s.is_open(); });
  if (!usable) {
    do_close();
    return;
  }
  // From here new reads are refused, and queued writes fail once the one in flight completes.
  closing = true;
  close_ticket = std::move(ticket);
  auto self = shared_from_this();
  close_timer.expires_after(close_bound);
  close_timer.async_wait([self](boost::system::error_code e) {
    if (!e) self->do_close();
  });
  with_ws([&](auto& s) {
    s.async_close(websocket::close_code::normal, [self](boost::system::error_code) { self->do_close(); });
  });
}

// The handler keeps both the connection and the slot alive, since Beast reads into the slot's own
// string even if the reading task has gone away.
void WsConnection::Impl::start_read(std::shared_ptr<ReadSlot> slot) {
  if (closed || closing) {
    slot->fill(WsRead(Error("the connection is closed")));
    return;
  }
  auto self = shared_from_this();
  with_ws([&](auto& s) {
    s.async_read(slot->buf, [self, slot, &s](boost::system::error_code ec, std::size_t) {
      if (ec) std::string().swap(slot->data);  // what a failed read took in goes at once
      if (!ec) {
        WsMessage m{!s.got_text(), std::move(slot->data)};
        slot->fill(WsRead(std::optional<WsMessage>(std::move(m))));
      } else if (self->gave_up) {
        slot->fill(WsRead(Error(*self->gave_up)));
      } else if (ec == websocket::error::closed) {
        slot->fill(WsRead(std::optional<WsMessage>()));
      } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        slot->fill(WsRead(Error(fmt::format("message too large (over {} bytes)", self->max_message),
                                WsTooLarge{self->max_message})));
      } else if (ec == beast::error::timeout) {
        slot->fill(WsRead(Error(fmt::format("no answer from the server for {} s, not even to a ping",
                                            seconds_text(self->idle_timeout)))));
      } else {
        slot->fill(WsRead(Error(ec.message())));
      }
    });
  });
}

void WsConnection::Impl::queue_write(std::shared_ptr<WriteSlot> slot) {
  writes.push_back(std::move(slot));
  // The write in flight stays at the front until it completes, so a size of 1 means the stream is
  // idle. A second message makes the size 2 and waits for the completion to call write_next.
  if (writes.size() == 1) write_next();
}

std::optional<WsConnection::WireCounts> WsConnection::Impl::counts() const {
  auto w = ulo::platform::tcp_wire(wire_fd);
  if (!w) return std::nullopt;
  return WsConnection::WireCounts{w->written, w->acked};
}

// Each expiry compares acknowledgements with the last reading. From 5000, a reading of 5200 arms
// another full period with 5200 as the baseline; 5200 again at the next expiry gives up. Without
// counts, progress can't be seen and the first expiry gives up. Zero write_stall turns the check
// off.
void WsConnection::Impl::arm_stall(const std::shared_ptr<WriteSlot>& slot, std::optional<std::uint64_t> acked) {
  if (write_stall.count() <= 0) return;
  stall_timer.expires_after(write_stall);
  std::weak_ptr<WriteSlot> weak = slot;
  stall_timer.async_wait([self = shared_from_this(), weak, acked](boost::system::error_code e) {
    auto live = weak.lock();
    // An expiry already queued when its write completed arrives without an error, so the slot must
    // still be the front one, or a later write would be blamed.
    if (e || !live || self->closed || self->writes.empty() || self->writes.front() != live) return;
    auto now = self->counts();
    if (now && acked && now->acked > *acked) {
      self->arm_stall(live, now->acked);
      return;
    }
    self->gave_up = fmt::format("the server took no data for {} s", seconds_text(self->write_stall));
    self->do_close();
  });
}

// Starts the front write; each completion pops its slot and calls this again. Once the connection
// is closed or closing, that call fails everything still queued, so no writer is left waiting.
void WsConnection::Impl::write_next() {
  if (writes.empty()) return;
  if (closed || closing) {
    for (auto& w : writes) w->fill(Error("the connection is closed"));
    writes.clear();
    return;
  }
  auto self = shared_from_this();
  auto slot = writes.front();
  if (transport && !transport->carries(slot->msg)) {
    do_close();
    slot->fill(Error("the connection broke (test)"));
    writes.pop_front();
    write_next();
    return;
  }
  auto before = counts();
  arm_stall(slot, before ? std::optional<std::uint64_t>(before->acked) : std::nullopt);
  with_ws([&](auto& s) {
    s.binary(slot->msg.binary);
    // The buffer points into the slot's message, so the handler's copy of the slot must last until
    // the write completes.
    s.async_write(asio::buffer(slot->msg.data), [self, slot](boost::system::error_code ec, std::size_t) {
      self->stall_timer.cancel();
      if (ec) slot->fill(Error(self->gave_up ? *self->gave_up : ec.message()));
      else slot->fill(Counted(self->counts()));  // the message is all in the kernel now
      self->writes.pop_front();
      self->write_next();
    });
  });
}
WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() { close(); }

// The posted handler holds its own reference to Impl, so this also works from the destructor.
void WsConnection::close() {
  auto impl = impl_;
  // The ticket holds the runtime's end until the handshake is over. Without a runtime to run it
  // the socket goes down at once (the duplicate shares it, and shutdown is safe from any thread).
  auto ticket = ulo::rt::detail::task_ticket();
  if (!ticket && impl->wire_fd >= 0) ulo::platform::raw::shut_down_socket(impl->wire_fd);
  asio::post(impl->strand, [impl, ticket = std::move(ticket)]() mutable { impl->close_gracefully(std::move(ticket)); });
}

const std::string& WsConnection::subprotocol() const { return impl_->subprotocol; }

WsConnection::ReadOp WsConnection::read() {
  std::shared_ptr<ReadSlot> slot;
  bool start = false;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->current_read) {
      impl_->current_read = std::make_shared<ReadSlot>(impl_->max_message);
      start = true;
    }
    slot = impl_->current_read;
  }
  // The mutex lets only the caller that created the slot start the read; concurrent callers share
  // it.
  if (start) {
    auto impl = impl_;
    asio::post(impl->strand, [impl, slot] { impl->start_read(slot); });
  }
  return ReadOp(impl_, slot);
}

std::optional<WsRead> WsConnection::ReadOp::poll(const ulo::rt::WakerPtr& w) {
  if (!slot_) return WsRead(Error("no read"));
  auto r = slot_->poll(w);
  if (r) {
    // The read is taken: the next read() starts a new one.
    std::lock_guard l(impl_->mu);
    // The comparison keeps an old ReadOp from clearing a newer read.
    if (impl_->current_read == slot_) impl_->current_read.reset();
  }
  return r;
}

ulo::rt::Task<Result<void>> WsConnection::write(WsMessage m) {
  auto r = co_await write_counted(std::move(m));
  if (!r) co_return r.error();
  co_return Result<void>();
}

ulo::rt::Task<Result<std::optional<WsConnection::WireCounts>>> WsConnection::write_counted(WsMessage m) {
  auto slot = std::make_shared<Impl::WriteSlot>();
  slot->msg = std::move(m);
  auto impl = impl_;
  asio::post(impl->strand, [impl, slot] { impl->queue_write(slot); });
  auto r = co_await await_slot<Impl::Counted>(slot);
  co_return r;
}

namespace {
// Looks at the counts every 2 ms. With 900 bytes written and 700 acknowledged it keeps waiting,
// and at the deadline returns 700. The check comes before the wait, so a zero ack_settle gives one
// immediate reading.
asio::awaitable<void> settle_acks(std::shared_ptr<WsConnection::Impl> impl,
                                  std::shared_ptr<Slot<std::optional<std::uint64_t>>> out) {
  auto deadline = std::chrono::steady_clock::now() + impl->ack_settle;
  asio::steady_timer t(impl->strand);
  for (;;) {
    auto w = ulo::platform::tcp_wire(impl->wire_fd);
    if (!w) co_return out->fill(std::nullopt);
    if (w->acked >= w->written || w->reset || std::chrono::steady_clock::now() >= deadline)
      co_return out->fill(w->acked);
    boost::system::error_code ec;
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}
}  // namespace

ulo::rt::Task<std::optional<std::uint64_t>> WsConnection::acked_wire_bytes() {
  auto out = std::make_shared<Slot<std::optional<std::uint64_t>>>();
  asio::co_spawn(impl_->strand, settle_acks(impl_, out), [out](std::exception_ptr e) {
    // An exception must still fill the slot, or the caller would wait forever.
    if (e) out->fill(std::nullopt);
  });
  auto r = co_await await_slot<std::optional<std::uint64_t>>(out);
  co_return r;
}

}  // namespace ulo_lib::link
