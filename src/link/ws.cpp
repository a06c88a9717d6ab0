// The WebSocket client on Boost.Beast: one object per connection, every operation on its strand,
// one named step per stage of the dial, exactly one write in flight with a queue behind it.
// Completions are handed to the runtime's tasks through small slots that wake their waiters.
#include "link/ws.hpp"

#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/wire.hpp"
#include "runtime/io_context.hpp"
#include "runtime/json.hpp"
#include "runtime/version.hpp"

namespace ulo_lib::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace urls = boost::urls;
using ulo::Error;
using ulo::Result;
using tcp = asio::ip::tcp;

namespace {

// A value filled once by an Asio completion and awaited by a task.
template <class T>
struct Slot {
  std::mutex m;
  std::optional<T> value;
  bool taken = false;
  ulo::rt::WakerList wakers;
  void fill(T v) {
    std::vector<ulo::rt::WakerPtr> ws;
    {
      std::lock_guard l(m);
      if (value || taken) return;
      value.emplace(std::move(v));
      ws = wakers.take();
    }
    ulo::rt::wake_all(std::move(ws));
  }
  std::optional<T> poll(const ulo::rt::WakerPtr& w) {
    std::lock_guard l(m);
    if (value) {
      taken = true;
      T out = std::move(*value);
      value.reset();
      return out;
    }
    if (taken) return std::nullopt;  // given away already; never ready again
    wakers.add(w);
    return std::nullopt;
  }
};

template <class T>
auto await_slot(std::shared_ptr<Slot<T>> s) {
  return ulo::rt::poll_fn<T>([s](const ulo::rt::WakerPtr& w) { return s->poll(w); });
}

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
  bool host_is_ip = false;
};

Result<Target> parse_target(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return Error(fmt::format("not a valid address: {}", u.error().message()));
  Target t;
  auto scheme = u->scheme_id();
  if (scheme == urls::scheme::ws) t.tls = false;
  else if (scheme == urls::scheme::wss) t.tls = true;
  else return Error(fmt::format("the scheme \"{}\" is not ws or wss", std::string(u->scheme())));
  if (!u->has_authority() || u->encoded_host().empty()) return Error("the address has no host");
  switch (u->host_type()) {
    case urls::host_type::ipv4:
      t.host = u->host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u->host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      t.host = u->host_name();
      break;
    default:
      return Error("the address's host is not usable");
  }
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0)
      return Error(fmt::format("the port \"{}\" is not valid", std::string(u->port())));
    t.port = std::string(u->port());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.host_header = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g}", d.count() / 1000.0); }

}  // namespace

void init_tls() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    return true;
  }();
  (void)done;
}

namespace {
// Programs that link the WebSocket client get the setup before main runs.
const bool g_tls_ready = (init_tls(), true);
}  // namespace

// A message is read straight into the string it is handed on in (no second copy of a large one),
// and the buffer's limit enforces the message cap: a frame whose header announces more than the
// room left fails the read with buffer_overflow before its payload is read. (Beast's
// read_message_max would first run a close handshake whose TLS teardown error then replaces the
// size error.)
struct WsConnection::ReadSlot : Slot<WsRead> {
  explicit ReadSlot(std::size_t limit) : buf(data, limit) {}
  std::string data;
  asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>> buf;
};

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  using Counted = Result<std::optional<WsConnection::WireCounts>>;
  struct WriteSlot : Slot<Counted> {
    WsMessage msg;
  };

  Strand strand;
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  std::string subprotocol;
  std::size_t max_message = 0;
  std::function<bool(const WsMessage&)> break_on_write;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds write_stall{0};
  std::chrono::milliseconds ack_settle{0};
  std::chrono::milliseconds close_bound{0};
  asio::steady_timer stall_timer;
  asio::steady_timer close_timer;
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

  Impl()
      : strand(asio::make_strand(ulo::rt::io_context())),
        resolver(strand),
        timer(strand),
        stall_timer(strand),
        close_timer(strand) {}
  ~Impl() {
    if (wire_fd >= 0) ::close(wire_fd);
  }

  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
  template <class F>
  void with_ws(F&& f) {
    if (tls) f(*tls);
    else f(*plain);
  }

  void do_close() {
    closed = true;
    boost::system::error_code ec;
    resolver.cancel();
    timer.cancel();
    stall_timer.cancel();
    close_timer.cancel();
    close_ticket.reset();
    if (wire_fd >= 0) ::shutdown(wire_fd, SHUT_RDWR);  // the duplicate would keep it open
    if (tls || plain) {
      tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
      tcp_layer().close();
    }
  }

  // The close of our own: the close message, the peer's answer within close_bound, then the
  // socket goes (the timer takes it down when the peer does not answer in time).
  void close_gracefully(std::shared_ptr<void> ticket) {
    if (closed || closing) return;
    bool usable = open && !gave_up;
    if (usable) with_ws([&](auto& s) { usable = s.is_open(); });
    if (!usable) {
      do_close();
      return;
    }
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

  void start_read(std::shared_ptr<ReadSlot> slot) {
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

  void queue_write(std::shared_ptr<WriteSlot> slot) {
    writes.push_back(std::move(slot));
    if (writes.size() == 1) write_next();
  }
  std::optional<WsConnection::WireCounts> counts() const {
    auto w = tcp_wire(wire_fd);
    if (!w) return std::nullopt;
    return WsConnection::WireCounts{w->written, w->acked};
  }

  // A write that waits while the peer acknowledges nothing for write_stall gives the connection
  // up: a peer that stopped reading would otherwise hold the link (and its frames) forever.
  void arm_stall(const std::shared_ptr<WriteSlot>& slot, std::optional<std::uint64_t> acked) {
    if (write_stall.count() <= 0) return;
    stall_timer.expires_after(write_stall);
    std::weak_ptr<WriteSlot> weak = slot;
    stall_timer.async_wait([self = shared_from_this(), weak, acked](boost::system::error_code e) {
      auto live = weak.lock();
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

  void write_next() {
    if (writes.empty()) return;
    if (closed || closing) {
      for (auto& w : writes) w->fill(Error("the connection is closed"));
      writes.clear();
      return;
    }
    auto self = shared_from_this();
    auto slot = writes.front();
    if (break_on_write && break_on_write(slot->msg)) {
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
      s.async_write(asio::buffer(slot->msg.data), [self, slot](boost::system::error_code ec, std::size_t) {
        self->stall_timer.cancel();
        if (ec) slot->fill(Error(self->gave_up ? *self->gave_up : ec.message()));
        else slot->fill(Counted(self->counts()));  // the message is all in the kernel now
        self->writes.pop_front();
        self->write_next();
      });
    });
  }
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() { close(); }

void WsConnection::close() {
  auto impl = impl_;
  // The ticket holds the runtime's end until the handshake is over. Without a runtime to run it
  // the socket goes down at once (the duplicate shares it, and shutdown is safe from any thread).
  auto ticket = ulo::rt::detail::task_ticket();
  if (!ticket && impl->wire_fd >= 0) ::shutdown(impl->wire_fd, SHUT_RDWR);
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
asio::awaitable<void> settle_acks(std::shared_ptr<WsConnection::Impl> impl,
                                  std::shared_ptr<Slot<std::optional<std::uint64_t>>> out) {
  auto deadline = std::chrono::steady_clock::now() + impl->ack_settle;
  asio::steady_timer t(impl->strand);
  for (;;) {
    auto w = tcp_wire(impl->wire_fd);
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
    if (e) out->fill(std::nullopt);
  });
  auto r = co_await await_slot<std::optional<std::uint64_t>>(out);
  co_return r;
}

Result<void> ws_check_url(std::string_view url) {
  auto t = parse_target(url);
  if (!t) return t.error();
  return {};
}

namespace {

using DialSlot = Slot<Result<Connection>>;

// The dial's steps, on the connection's strand. Fills `out` exactly once.
asio::awaitable<void> dial_steps(std::shared_ptr<WsConnection::Impl> impl, Target t, WsDialRequest req,
                                 DialSettings settings, std::shared_ptr<DialSlot> out) {
  using asio::redirect_error;
  using asio::use_awaitable;
  boost::system::error_code ec;
  auto fail = [&](Error e) {
    impl->do_close();
    out->fill(std::move(e));
  };
  auto deadline = std::chrono::steady_clock::now() + settings.bound;
  auto late = [&] { return Error(fmt::format("no answer within {} s", seconds_text(settings.bound))); };

  // The one bound of the whole dial: the timer stops the resolver; the TCP stream's own expiry
  // covers connect, TLS and the upgrade.
  impl->timer.expires_at(deadline);
  impl->timer.async_wait([impl](boost::system::error_code e) {
    if (e) return;
    impl->timed_out = true;
    impl->resolver.cancel();
    if (impl->tls || impl->plain) impl->tcp_layer().close();
  });

  // TLS context: the system's public roots plus, for tests, one extra CA.
  if (t.tls) {
    impl->ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(impl->ctx->native_handle(), TLS1_2_VERSION);
    impl->ctx->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ca_ec;
    impl->ctx->load_verify_file(settings.ca_bundle, ca_ec);  // missing bundle: only the extra CA
    if (settings.extra_ca_pem) {
      impl->ctx->add_certificate_authority(asio::buffer(*settings.extra_ca_pem), ca_ec);
      if (ca_ec) co_return fail(Error(ca_ec.message()).context("adding the extra CA"));
    }
    impl->tls = std::make_unique<TlsWs>(impl->strand, *impl->ctx);
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->strand);
  }

  // getaddrinfo cannot be stopped (Asio's resolver only cancels around it): the lookup runs on
  // the pool for blocking work and the dial stops waiting for it at the deadline; a lookup that
  // finishes later goes unheard.
  struct Lookup {
    std::mutex m;
    std::optional<tcp::resolver::results_type> results;
    std::optional<std::string> error;
  };
  auto lookup = std::make_shared<Lookup>();
  auto woken = std::make_shared<asio::steady_timer>(impl->strand);
  woken->expires_at(deadline);
  ulo::rt::post_blocking([lookup, woken, host = t.host, port = t.port, hook = settings.before_resolve] {
    if (hook) hook(host);
    asio::io_context local;
    tcp::resolver r(local);
    boost::system::error_code e;
    auto res = r.resolve(host, port, e);
    {
      std::lock_guard l(lookup->m);
      if (e) lookup->error = e.message();
      else lookup->results = std::move(res);
    }
    asio::post(woken->get_executor(), [woken] { woken->cancel(); });
  });
  co_await woken->async_wait(redirect_error(use_awaitable, ec));
  tcp::resolver::results_type results;
  {
    std::lock_guard l(lookup->m);
    if (lookup->error) co_return fail(Error(*lookup->error).context(fmt::format("resolving {}", t.host)));
    if (!lookup->results || impl->timed_out) co_return fail(late().context(fmt::format("resolving {}", t.host)));
    results = *lookup->results;
  }

  auto& tcp = impl->tcp_layer();
  tcp.expires_at(deadline);
  // Every attempt on a socket of our own making: Asio opens its sockets without SOCK_CLOEXEC, so
  // a child process (a web view's) would inherit the connection.
  ec = asio::error::not_found;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    boost::system::error_code oc;
    tcp.socket().close(oc);
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    tcp.socket().assign(ep.protocol(), fd, oc);
    if (oc) {
      ::close(fd);
      ec = oc;
      continue;
    }
    co_await tcp.async_connect(ep, redirect_error(use_awaitable, ec));
    if (!ec || impl->timed_out || ec == beast::error::timeout) break;
  }
  if (ec) {
    bool to = impl->timed_out || ec == beast::error::timeout;
    co_return fail((to ? late() : Error(ec.message())).context(fmt::format("TCP connect to {}:{}", t.host, t.port)));
  }
  tcp.socket().set_option(tcp::no_delay(true), ec);
  impl->wire_fd = ::fcntl(tcp.socket().native_handle(), F_DUPFD_CLOEXEC, 0);

  if (t.tls) {
    auto& ssl = impl->tls->next_layer();
    if (!t.host_is_ip) SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str());
    ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
    if (ec) {
      bool to = impl->timed_out || ec == beast::error::timeout;
      co_return fail((to ? late() : Error(ec.message())).context(fmt::format("TLS handshake with {}", t.host)));
    }
  }

  websocket::response_type res;
  bool declined = false;
  {
    auto protocols = req.protocols;
    auto max = settings.max_message;
    impl->max_message = max ? max : std::numeric_limits<std::size_t>::max();
    impl->break_on_write = settings.break_on_write;
    impl->idle_timeout = settings.idle_timeout;
    impl->write_stall = settings.write_stall;
    impl->ack_settle = settings.ack_settle;
    impl->close_bound = settings.close_bound;
    auto setup = [&](auto& s) {
      s.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& r) {
        r.set(http::field::user_agent, fmt::format("ulo/{}", ulo::kVersion));
        if (!protocols.empty()) r.set(http::field::sec_websocket_protocol, protocols);
      }));
      s.read_message_max(0);  // the read buffer's limit caps messages instead
    };
    impl->with_ws(setup);
  }
  if (impl->tls) co_await impl->tls->async_handshake(res, t.host_header, t.target, redirect_error(use_awaitable, ec));
  else co_await impl->plain->async_handshake(res, t.host_header, t.target, redirect_error(use_awaitable, ec));
  declined = ec == websocket::error::upgrade_declined;
  if (declined) {
    auto status = static_cast<std::uint16_t>(res.result_int());
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    co_return fail(Error(fmt::format("the server refused the upgrade: {} {}", status, reason),
                         HttpFailure{status, ulo::json::utf8_lossy(res.body())}));
  }
  if (ec) {
    bool to = impl->timed_out || ec == beast::error::timeout;
    co_return fail((to ? late() : Error(ec.message())).context("WebSocket upgrade"));
  }
  impl->timer.cancel();
  impl->tcp_layer().expires_never();
  // From now on the WebSocket layer watches the peer: a ping after half the idle time, and the
  // connection given up when not even that is answered.
  if (settings.idle_timeout.count() > 0) {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = settings.bound;
    to.idle_timeout = settings.idle_timeout;
    to.keep_alive_pings = true;
    impl->with_ws([&](auto& s) { s.set_option(to); });
  }

  if (!req.protocols.empty()) {
    std::string named(res[http::field::sec_websocket_protocol]);
    if (named.empty()) co_return fail(Error("the server's answer names no protocol").context("WebSocket upgrade"));
    bool offered = false;
    for (const auto& a : req.accepted) offered = offered || a == named;
    if (!offered)
      co_return fail(Error("the server's answer names a protocol that was not offered").context("WebSocket upgrade"));
    impl->subprotocol = named;
  }
  impl->open = true;
  out->fill(std::make_shared<WsConnection>(impl));
}

}  // namespace

ulo::rt::Task<Result<Connection>> ws_dial(WsDialRequest req) {
  init_tls();
  auto t = parse_target(req.url);
  if (!t) co_return t.error();
  auto settings = std::move(req.settings);
  auto impl = std::make_shared<WsConnection::Impl>();
  auto out = std::make_shared<DialSlot>();
  asio::co_spawn(impl->strand, dial_steps(impl, std::move(*t), std::move(req), std::move(settings), out),
                 [out, impl](std::exception_ptr e) {
                   if (e) {
                     impl->do_close();
                     out->fill(Error("the dial failed unexpectedly"));
                   }
                 });
  auto r = co_await await_slot<Result<Connection>>(out);
  co_return r;
}

}  // namespace ulo_lib::link
