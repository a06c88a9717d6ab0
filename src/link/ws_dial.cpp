// The dial of the WebSocket client, one step per stage on the connection's strand: resolve,
// connect, TLS, upgrade. Each step fails with its own context; all of them share one deadline.
#include <cerrno>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "link/ws.hpp"
#include "link/ws_connection.hpp"
#include "link/ws_tls.hpp"
#include "link/ws_url.hpp"
#include "platform/raw/files.hpp"
#include "platform/raw/sockets.hpp"
#include "platform/tls_roots.hpp"
#include "runtime/io_context.hpp"
#include "runtime/json.hpp"
#include "runtime/version.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;
using ulo::Error;
using ulo::Result;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Impl = WsConnection::Impl;
using DialSlot = Slot<Result<Connection>>;

// The error of a step that failed: the dial's bound when it ran out, else the step's own.
Error step_error(const Impl& impl, const boost::system::error_code& ec, std::chrono::milliseconds bound) {
  if (impl.timed_out || ec == beast::error::timeout)
    return Error(fmt::format("no answer within {} s", seconds_text(bound)));
  return Error(ec.message());
}

// The one bound of the whole dial: the timer stops the resolver; the TCP stream's own expiry
// covers connect, TLS and the upgrade.
void arm_deadline(const std::shared_ptr<Impl>& impl, Clock::time_point deadline) {
  impl->timer.expires_at(deadline);
  impl->timer.async_wait([impl](boost::system::error_code e) {
    if (e) return;
    impl->timed_out = true;
    impl->resolver.cancel();
    if (impl->tls || impl->plain) impl->tcp_layer().close();
  });
}

// The stream over TCP, with the TLS context for wss: the system's public roots plus, for tests,
// one extra CA.
Result<void> make_stream(Impl& impl, const WsTarget& t, const DialSettings& settings) {
  if (!t.tls) {
    impl.plain = std::make_unique<PlainWs>(impl.strand);
    return {};
  }
  auto ctx = make_tls_context(settings);
  if (!ctx) return ctx.error();
  impl.ctx = std::move(*ctx);
  impl.tls = std::make_unique<TlsWs>(impl.strand, *impl.ctx);
  return {};
}

// getaddrinfo cannot be stopped (Asio's resolver only cancels around it): the lookup runs on the
// pool for blocking work and the dial stops waiting for it at the deadline; a lookup that
// finishes later goes unheard.
asio::awaitable<Result<std::vector<WsAddress>>> resolve_step(std::shared_ptr<Impl> impl, const WsTarget& t,
                                                              const DialSettings& settings,
                                                              Clock::time_point deadline) {
  struct Lookup {
    std::mutex m;
    std::optional<Result<std::vector<WsAddress>>> result;
  };
  auto lookup = std::make_shared<Lookup>();
  auto woken = std::make_shared<asio::steady_timer>(impl->strand);
  woken->expires_at(deadline);
  auto transport = settings.transport ? settings.transport : system_ws_transport();
  ulo::rt::post_blocking([lookup, woken, transport, host = t.host, port = t.port] {
    auto res = transport->lookup(host, port);
    {
      std::lock_guard l(lookup->m);
      lookup->result = std::move(res);
    }
    asio::post(woken->get_executor(), [woken] { woken->cancel(); });
  });
  boost::system::error_code ec;
  co_await woken->async_wait(redirect_error(use_awaitable, ec));
  std::lock_guard l(lookup->m);
  auto where = fmt::format("resolving {}", t.host);
  if (lookup->result && !*lookup->result) co_return lookup->result->error().context(where);
  if (!lookup->result || impl->timed_out)
    co_return Error(fmt::format("no answer within {} s", seconds_text(settings.bound))).context(where);
  co_return std::move(**lookup->result);
}

// Tries the addresses in turn, each on a socket of our own making: Asio opens its sockets without
// SOCK_CLOEXEC, so a child process (a web view's) would inherit the connection.
asio::awaitable<Result<void>> connect_step(std::shared_ptr<Impl> impl, const WsTarget& t,
                                           std::vector<WsAddress> addresses, const DialSettings& settings,
                                           Clock::time_point deadline) {
  auto& stream = impl->tcp_layer();
  stream.expires_at(deadline);
  boost::system::error_code ec = asio::error::not_found;
  for (const auto& a : addresses) {
    boost::system::error_code ae;
    const tcp::endpoint ep(asio::ip::make_address(a.ip, ae), a.port);
    if (ae) {
      ec = ae;
      continue;
    }
    boost::system::error_code oc;
    stream.socket().close(oc);
    int fd = -1;
    if (int err = ulo::platform::raw::open_tcp_socket(ep.protocol().family(), fd)) {
      ec = boost::system::error_code(err, boost::system::system_category());
      continue;
    }
    stream.socket().assign(ep.protocol(), fd, oc);
    if (oc) {
      ulo::platform::raw::close_fd(fd);
      ec = oc;
      continue;
    }
    co_await stream.async_connect(ep, redirect_error(use_awaitable, ec));
    if (!ec || impl->timed_out || ec == beast::error::timeout) break;
  }
  if (ec) co_return step_error(*impl, ec, settings.bound).context(fmt::format("TCP connect to {}:{}", t.host, t.port));
  stream.socket().set_option(tcp::no_delay(true), ec);
  impl->wire_fd = ulo::platform::raw::duplicate_fd(stream.socket().native_handle());
  co_return Result<void>();
}

// SNI (for a host name) and host-name verification.
asio::awaitable<Result<void>> tls_step(std::shared_ptr<Impl> impl, const WsTarget& t, const DialSettings& settings) {
  auto& ssl = impl->tls->next_layer();
  // OpenSSL's SSL_set_tlsext_host_name macro, without its C cast; the name is only read.
  if (!t.host_is_ip)
    SSL_ctrl(ssl.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(t.host.c_str()));
  ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
  boost::system::error_code ec;
  co_await ssl.async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
  if (ec) co_return step_error(*impl, ec, settings.bound).context(fmt::format("TLS handshake with {}", t.host));
  co_return Result<void>();
}

// The connection takes the settings it runs by, and the stream the opening request's headers.
void configure(Impl& impl, const WsDialRequest& req, const DialSettings& settings) {
  auto max = settings.max_message;
  impl.max_message = max ? max : std::numeric_limits<std::size_t>::max();
  impl.transport = settings.transport ? settings.transport : system_ws_transport();
  impl.idle_timeout = settings.idle_timeout;
  impl.write_stall = settings.write_stall;
  impl.ack_settle = settings.ack_settle;
  impl.close_bound = settings.close_bound;
  impl.with_ws([&](auto& s) {
    s.set_option(websocket::stream_base::decorator([protocols = req.protocols](websocket::request_type& r) {
      r.set(http::field::user_agent, fmt::format("ulo/{}", ulo::kVersion));
      if (!protocols.empty()) r.set(http::field::sec_websocket_protocol, protocols);
    }));
    s.read_message_max(0);  // the read buffer's limit caps messages instead
  });
}

// The opening request and the server's answer: a refused upgrade carries the server's status and
// body; an offered protocol must come back named.
asio::awaitable<Result<void>> upgrade_step(std::shared_ptr<Impl> impl, const WsTarget& t, const WsDialRequest& req,
                                           const DialSettings& settings) {
  configure(*impl, req, settings);
  websocket::response_type res;
  boost::system::error_code ec;
  if (impl->tls) co_await impl->tls->async_handshake(res, t.host_header, t.target, redirect_error(use_awaitable, ec));
  else co_await impl->plain->async_handshake(res, t.host_header, t.target, redirect_error(use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    auto status = static_cast<std::uint16_t>(res.result_int());
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    co_return Error(fmt::format("the server refused the upgrade: {} {}", status, reason),
                    HttpFailure{status, ulo::enc::valid_utf8(res.body())});
  }
  if (ec) co_return step_error(*impl, ec, settings.bound).context("WebSocket upgrade");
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
    if (named.empty()) co_return Error("the server's answer names no protocol").context("WebSocket upgrade");
    bool offered = false;
    for (const auto& a : req.accepted) offered = offered || a == named;
    if (!offered)
      co_return Error("the server's answer names a protocol that was not offered").context("WebSocket upgrade");
    impl->subprotocol = named;
  }
  co_return Result<void>();
}

// The steps in order; fills `out` exactly once, and a failed step closes what was opened.
asio::awaitable<void> dial_steps(std::shared_ptr<Impl> impl, WsTarget t, WsDialRequest req, DialSettings settings,
                                 std::shared_ptr<DialSlot> out) {
  auto fail = [&](Error e) {
    impl->do_close();
    out->fill(std::move(e));
  };
  auto deadline = Clock::now() + settings.bound;
  arm_deadline(impl, deadline);
  if (auto r = make_stream(*impl, t, settings); !r) co_return fail(r.error());
  auto results = co_await resolve_step(impl, t, settings, deadline);
  if (!results) co_return fail(results.error());
  if (auto r = co_await connect_step(impl, t, std::move(*results), settings, deadline); !r) co_return fail(r.error());
  if (t.tls) {
    if (auto r = co_await tls_step(impl, t, settings); !r) co_return fail(r.error());
  }
  if (auto r = co_await upgrade_step(impl, t, req, settings); !r) co_return fail(r.error());
  impl->open = true;
  out->fill(std::make_shared<WsConnection>(impl));
}

}  // namespace

Result<std::vector<WsAddress>> WsTransport::lookup(const std::string& host, const std::string& port) const {
  asio::io_context local;
  tcp::resolver r(local);
  boost::system::error_code e;
  auto res = r.resolve(host, port, e);
  if (e) return Error(e.message());
  std::vector<WsAddress> out;
  for (const auto& entry : res) out.push_back({entry.endpoint().address().to_string(), entry.endpoint().port()});
  return out;
}

bool WsTransport::carries(const WsMessage&) const { return true; }

std::shared_ptr<const WsTransport> system_ws_transport() {
  static const auto system = std::make_shared<const WsTransport>();
  return system;
}

ulo::rt::Task<Result<Connection>> ws_dial(WsDialRequest req) {
  ulo::platform::init_tls();
  auto t = parse_ws_target(req.url);
  if (!t) co_return t.error();
  auto settings = std::move(req.settings);
  auto impl = std::make_shared<Impl>();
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
