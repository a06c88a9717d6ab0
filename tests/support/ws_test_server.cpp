// The scripted loopback WebSocket server: Beast on one I/O thread, one thread per script.
#include "support/ws_test_server.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_ca.hpp"

namespace ulo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// Serves WebSocket connections by splitting the work between one I/O thread, which owns the
// sockets and the Beast streams, and a thread per accepted connection, which runs the test's
// script. Received messages go from the read loop in `upgrade` through `push` into the peer's
// inbox, where `recv` takes them; sends and closes travel back as posted jobs whose promises the
// script waits on. Two mutexes guard the shared state: the server's for answers, requests and
// scripts, the peer's for inbox and `ended`. Shutdown must close the sockets, then join the
// scripts, and stop the I/O thread last.
struct WsPeer::Impl {
  virtual ~Impl() = default;
  // Filled in by `upgrade` before the script's thread starts and not written again, so `request()`
  // reads it without the lock.
  WsRequestSeen req;
  std::mutex m;
  std::condition_variable cv;
  std::deque<WsFrame> inbox;
  // Stays true once set. Messages already in the inbox remain readable after it.
  bool ended = false;

  void push(WsFrame f) {
    std::lock_guard l(m);
    inbox.push_back(std::move(f));
    cv.notify_all();
  }
  void end() {
    std::lock_guard l(m);
    ended = true;
    cv.notify_all();
  }
  virtual void post_send(WsFrame f, std::shared_ptr<std::promise<bool>> done) = 0;
  virtual void post_close(std::shared_ptr<std::promise<void>> done) = 0;
  virtual void post_drop() = 0;
};

namespace {

template <class Next>
struct PeerT : WsPeer::Impl, std::enable_shared_from_this<PeerT<Next>> {
  asio::io_context& io;
  websocket::stream<Next> ws;
  template <class... A>
  PeerT(asio::io_context& io_, A&&... a) : io(io_), ws(std::forward<A>(a)...) {}

  void post_send(WsFrame f, std::shared_ptr<std::promise<bool>> done) override {
    auto self = this->shared_from_this();
    // The write is asynchronous and Beast does not copy the buffer, so the frame lives on the heap
    // until the completion handler lets go of it.
    auto data = std::make_shared<WsFrame>(std::move(f));
    asio::post(io, [self, data, done] {
      // Text or binary is a setting of the stream, not of the write, so it is set for each message
      // on the I/O thread just before the write uses it.
      self->ws.binary(data->binary);
      self->ws.async_write(asio::buffer(data->data),
                           [self, data, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
  }
  void post_close(std::shared_ptr<std::promise<void>> done) override {
    auto self = this->shared_from_this();
    asio::post(io, [self, done] {
      // The promise is fulfilled on failure too, so `close()` does not sit out its timeout when
      // the connection is already gone.
      self->ws.async_close(websocket::close_code::normal, [self, done](beast::error_code) { done->set_value(); });
    });
  }
  void post_drop() override {
    auto self = this->shared_from_this();
    asio::post(io, [self] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }
  // Must run on the I/O thread, which uses the socket. Closing cancels a pending handshake, read
  // or write, so the coroutine waiting on it resumes with an error and ends.
  void close_now() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

}  // namespace

struct WsTestServer::Impl : std::enable_shared_from_this<WsTestServer::Impl> {
  bool tls = true;
  const TestCa& ca = TestCa::shared();
  asio::io_context io;
  // Keeps `io.run()` from returning in quiet moments: `stop()` and the scripts' sends rely on
  // posted jobs still being run.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::ssl::context ssl_ctx{asio::ssl::context::tlsv12_server};
  tcp::acceptor acceptor{io};
  std::thread io_thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<WsAnswer> answers{WsAnswer{}};
  std::size_t next_answer = 0;
  std::function<void(WsPeer&)> script;
  std::vector<WsRequestSeen> requests;
  std::size_t accepts = 0;
  std::vector<std::thread> scripts;
  std::vector<std::shared_ptr<WsPeer::Impl>> peers;
  std::vector<std::function<void()>> closers;        // io thread only
  std::vector<std::shared_ptr<tcp::socket>> silent;  // io thread only
  bool stopping = false;

  WsAnswer take_answer() {
    std::lock_guard l(m);
    ++accepts;
    cv.notify_all();
    // The index stops at the last answer: with two answers, connections take 0, 1, 1 and so on.
    // The list must not be empty, or `size() - 1` would wrap; `answers()` sees to that. The answer
    // is taken before the TLS handshake, so a failed handshake uses one up too.
    auto a = answers[std::min(next_answer, answers.size() - 1)];
    ++next_answer;
    return a;
  }

  void start_script(std::shared_ptr<WsPeer::Impl> peer) {
    std::lock_guard l(m);
    peers.push_back(peer);
    // Checked under the lock that `stop()` holds while it takes the threads, so no thread can be
    // added after that and left unjoined.
    if (stopping) return;
    auto s = script;
    scripts.emplace_back([peer, s] {
      WsPeer p(peer);
      if (s) s(p);
      else p.wait_closed(std::chrono::hours(1));
    });
  }

  template <class P>
  asio::awaitable<void> upgrade(std::shared_ptr<P> peer, WsAnswer ans) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read below the WebSocket layer, so it can be recorded and refused with plain
    // HTTP; `async_accept` later gets the parsed request instead of reading one.
    co_await http::async_read(peer->ws.next_layer(), buf, req, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    WsRequestSeen seen;
    seen.target = std::string(req.target());
    if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end())
      seen.protocol_header = std::string(it->value());
    seen.host_header = std::string(req[http::field::host]);
    peer->req = seen;
    {
      std::lock_guard l(m);
      requests.push_back(seen);
      cv.notify_all();
    }
    if (ans.status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(ans.status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.set(http::field::connection, "close");
      res.body() = ans.body;
      res.prepare_payload();
      co_await http::async_write(peer->ws.next_layer(), res, redirect_error(use_awaitable, ec));
      peer->close_now();
      co_return;
    }
    auto proto = ans.protocol;
    peer->ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& r) {
      // Set whatever the client offered, so a test can script a protocol the client did not ask
      // for.
      if (proto) r.set(http::field::sec_websocket_protocol, *proto);
    }));
    peer->ws.read_message_max(256u * 1024 * 1024);
    co_await peer->ws.async_accept(req, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    start_script(peer);
    for (;;) {
      beast::flat_buffer b;
      co_await peer->ws.async_read(b, redirect_error(use_awaitable, ec));
      if (ec) break;
      peer->push(WsFrame{!peer->ws.got_text(), beast::buffers_to_string(b.data())});
    }
    peer->end();
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto ans = take_answer();
    if (ans.silent) {
      // Without an owner the socket would close when this coroutine ends, and the client would see
      // a disconnect instead of silence.
      silent.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      co_return;
    }
    if (tls) {
      using Next = beast::ssl_stream<beast::tcp_stream>;
      auto peer = std::make_shared<PeerT<Next>>(io, std::move(sock), ssl_ctx);
      // Registered before the handshake so that `stop()` can break off a stalled one. The weak
      // pointer lets a failed or refused connection be freed before the server's end.
      closers.push_back([w = std::weak_ptr<PeerT<Next>>(peer)] {
        if (auto p = w.lock()) p->close_now();
      });
      beast::error_code ec;
      co_await peer->ws.next_layer().async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
      if (ec) co_return;
      co_await upgrade(peer, ans);
    } else {
      using Next = beast::tcp_stream;
      auto peer = std::make_shared<PeerT<Next>>(io, std::move(sock));
      closers.push_back([w = std::weak_ptr<PeerT<Next>>(peer)] {
        if (auto p = w.lock()) p->close_now();
      });
      co_await upgrade(peer, ans);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  void start() {
    if (tls) {
      ssl_ctx.use_certificate_chain(asio::buffer(ca.cert_pem));
      ssl_ctx.use_private_key(asio::buffer(ca.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Bound to port 0, so the real port is known only after `bind`. It is stored before the I/O
    // thread starts and not changed later, so it is read without a lock.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    io_thread = std::thread([this] { io.run(); });
  }

  void stop() {
    std::promise<void> closed;
    asio::post(io, [this, &closed] {
      beast::error_code ec;
      acceptor.close(ec);
      for (auto& c : closers) c();
      for (auto& s : silent) s->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    std::vector<std::thread> ts;
    {
      std::lock_guard l(m);
      stopping = true;
      ts.swap(scripts);
      // Wakes scripts blocked in `recv` or `wait_closed`. The peer's lock is taken inside the
      // server's; keep that order.
      for (auto& p : peers) p->end();
    }
    // Joined without the server's lock, since a script may call `requests()` or another method
    // that takes it. The I/O thread is still running, so a send in progress can finish with an
    // error and release its script.
    for (auto& t : ts) t.join();
    guard.reset();
    io.stop();
    io_thread.join();
  }
};

const WsRequestSeen& WsPeer::request() const { return impl_->req; }

bool WsPeer::send_text(std::string text) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  impl_->post_send(WsFrame{false, std::move(text)}, done);
  // The promise is shared, so a write that completes after this timeout still has a live promise
  // to fulfil.
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  return f.get();
}
bool WsPeer::send_binary(std::string bytes) {
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  impl_->post_send(WsFrame{true, std::move(bytes)}, done);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  return f.get();
}
std::optional<WsFrame> WsPeer::recv(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->m);
  impl_->cv.wait_for(l, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  // Tests the inbox, not `ended`: messages that arrived before the close are delivered first.
  if (impl_->inbox.empty()) return std::nullopt;
  auto f = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return f;
}
bool WsPeer::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->ended; });
}
void WsPeer::close() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  impl_->post_close(done);
  f.wait_for(std::chrono::seconds(10));
}
void WsPeer::drop() { impl_->post_drop(); }

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}
WsTestServer::WsTestServer(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->tls = o.tls;
  impl_->start();
}
WsTestServer::~WsTestServer() { impl_->stop(); }

std::uint16_t WsTestServer::port() const { return impl_->port; }
std::string WsTestServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}
const std::string& WsTestServer::ca_pem() const { return impl_->ca.ca_pem; }

void WsTestServer::answer(WsAnswer a) { answers({std::move(a)}); }
void WsTestServer::answers(std::vector<WsAnswer> list) {
  std::lock_guard l(impl_->m);
  if (list.empty()) list.push_back(WsAnswer{});
  impl_->answers = std::move(list);
  impl_->next_answer = 0;
}
void WsTestServer::on_connection(std::function<void(WsPeer&)> script) {
  std::lock_guard l(impl_->m);
  impl_->script = std::move(script);
}
std::vector<WsRequestSeen> WsTestServer::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->requests;
}
std::size_t WsTestServer::tcp_accepts() const {
  std::lock_guard l(impl_->m);
  return impl_->accepts;
}
bool WsTestServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->m);
  // Counts from the server's construction; `answers()` does not reset it.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->requests.size() >= n; });
}
bool WsTestServer::wait_tcp_accepts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->accepts >= n; });
}

}  // namespace ulo_test
