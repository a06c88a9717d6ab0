/*
 * Runs a scripted HTTP server on a loopback socket. The acceptor thread hands each connection to a
 * thread running serve(), which does the optional TLS handshake, reads one request, records it,
 * asks pick() for the scripted reply, sends it and closes. Scripts, recorded requests, counters
 * and the list of open sockets are shared between these threads and the test, and are guarded by
 * m_; cv_ wakes tests waiting for a request or a failed handshake. Shutdown sets stop_ and shuts
 * the sockets down, which ends blocked reads, then joins the acceptor before the connection
 * threads.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "runtime/http.hpp"

namespace ulo_test {
namespace {

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter since tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

// Returns a view into the caller's text, valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Tested between reads while the end of the head is still missing, so the buffer can pass it by up
// to one chunk before the connection is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;
// Bounds the decoded body, for chunked and Content-Length requests alike; a larger one closes the
// connection unrecorded.
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Recorded and Reply

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Recorded::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

Reply Reply::empty(int code, std::string reason) {
  Reply r;
  r.status = code;
  r.reason = std::move(reason);
  return r;
}
Reply Reply::text(int code, std::string body, std::string content_type) {
  Reply r;
  r.status = code;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}
Reply Reply::json(int code, std::string body) { return text(code, std::move(body), "application/json"); }
Reply Reply::redirect(std::string location, int code) {
  Reply r;
  r.status = code;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}
Reply Reply::stalled(std::chrono::milliseconds d, Reply then) {
  then.stall = d;
  return then;
}
Reply Reply::hang() {
  Reply r;
  r.stall_forever = true;
  return r;
}
Reply Reply::cut_connection() {
  Reply r;
  r.cut = true;
  return r;
}
Reply Reply::raw_bytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}
// Callable only on a temporary, for chaining after a factory such as json(). The returned
// reference points at that temporary, so it must be used or moved from within the same full
// expression.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

// ---------------------------------------------------------------------------------------------
// One connection: a socket, with TLS on top when the server has it.

class TestServer::Conn {
public:
  // Borrows fd: neither this class nor SSL_free closes it, serve() does. A null ctx means plain
  // TCP, and ssl_ then stays null.
  Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  // Plain connections have nothing to negotiate and succeed at once.
  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }
  // >0 bytes read, 0 the peer closed, <0 error or time-out.
  long read(char* buf, std::size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, int(n));
      // Only a proper TLS close_notify counts as the peer closing (0); any other failure, a
      // receive time-out included, becomes -1.
      return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return ::recv(fd_, buf, n, 0);
  }
  // Loops because send may take only part of the data. False means the peer is gone or the
  // socket's send time-out expired, possibly after some bytes went out.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long w =
          ssl_ ? SSL_write(ssl_, data.data(), int(data.size())) : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(std::size_t(w));
    }
    return true;
  }
  // Ends only the sending direction: close_notify under TLS, then FIN. The reading side stays open
  // so that serve() can still drain what the client sends.
  void close_gracefully() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  int fd() const { return fd_; }

private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The server

TestServer::TestServer() { start(); }

// tls_ is set before start() because the connection threads read it without the lock; it is not
// changed afterwards.
TestServer::TestServer(const TestCa& ca) : tls_(ca.server_ctx()) { start(); }

void TestServer::start() {
  // A client that leaves early must not kill the test process through SIGPIPE (SSL_write).
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so servers in parallel tests don't collide;
  // getsockname then tells which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ and port_ are final, since the new thread uses the listening
  // socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(m_);
    stop_ = true;
    // Wakes threads blocked reading from a client that sends nothing, and the acceptor's poll.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  // The acceptor goes first: after this join nothing can add to threads_, so the swap below gets
  // every connection thread.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(m_);
    threads.swap(threads_);
  }
  // Joined without holding m_, because serve() needs the lock in finish() and stopping() to come
  // to its end.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

bool TestServer::stopping() const {
  std::lock_guard l(m_);
  return stop_;
}

std::string TestServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string TestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void TestServer::route(std::string method, std::string path, Reply reply) {
  route_seq(std::move(method), std::move(path), {std::move(reply)});
}

void TestServer::route_seq(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard l(m_);
  // Replaces the whole entry, so the position in the sequence starts again at 0 and an earlier
  // handler is gone.
  routes_[{std::move(method), std::move(path)}] = Route{std::move(replies), 0, nullptr};
}

void TestServer::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard l(m_);
  routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

// Replies come out in the order they were pushed, and take precedence over routes and the default.
void TestServer::push(Reply reply) {
  std::lock_guard l(m_);
  queue_.push_back(std::move(reply));
}

void TestServer::set_default(Reply reply) {
  std::lock_guard l(m_);
  default_ = std::move(reply);
}

std::vector<Recorded> TestServer::requests() const {
  std::lock_guard l(m_);
  return recorded_;
}

std::size_t TestServer::request_count() const {
  std::lock_guard l(m_);
  return recorded_.size();
}

bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  // cv_ is shared with the handshake counter, so the predicate sorts out wake-ups meant for the
  // other. The count is what is recorded now: clear_requests() sets it back to zero.
  return cv_.wait_for(l, timeout, [&] { return recorded_.size() >= n; });
}

std::size_t TestServer::connection_count() const {
  std::lock_guard l(m_);
  return connections_;
}

std::size_t TestServer::handshake_failures() const {
  std::lock_guard l(m_);
  return handshake_failures_;
}

bool TestServer::wait_for_handshake_failures(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return handshake_failures_ >= n; });
}

void TestServer::clear_requests() {
  std::lock_guard l(m_);
  recorded_.clear();
}

void TestServer::accept_loop() {
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stop_ regularly even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounds a read from a client that stalls; the destructor's shutdown ends it sooner.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // One lock covers the second look at stop_ and the entry in open_fds_. So the destructor
    // either finds this socket in its list and shuts it down, or the connection is closed here;
    // none slips in between.
    std::lock_guard l(m_);
    if (stop_) {
      ::close(fd);
      break;
    }
    ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Chooses the reply by queue, exact method, "*" method, then default or 404. The method and the
// path must match exactly, including case. Replies are returned by value, so the script can change
// while one is being sent.
Reply TestServer::pick(const Recorded& r) {
  Handler handler;
  {
    std::lock_guard l(m_);
    if (!queue_.empty()) {
      Reply out = std::move(queue_.front());
      queue_.erase(queue_.begin());
      return out;
    }
    auto it = routes_.find({r.method, r.path});
    if (it == routes_.end()) it = routes_.find({"*", r.path});
    if (it == routes_.end()) return default_ ? *default_ : Reply::empty(404);
    Route& route = it->second;
    if (!route.handler) {
      if (route.seq.empty()) return Reply::empty(404);
      // Sticks to the last reply once the sequence is used up: with two replies, three requests
      // see next = 0, 1, 2 and get index 0, 1, 1.
      std::size_t i = std::min(route.next, route.seq.size() - 1);
      ++route.next;
      return route.seq[i];
    }
    // Copied so that the call below stays valid if the route is replaced meanwhile.
    handler = route.handler;
  }
  // The handler runs without the lock: it may look at the server.
  return handler(r);
}

void TestServer::serve(int fd) {
  Conn conn(fd, tls_.get());
  // Every exit path after this point must call it exactly once. The descriptor leaves open_fds_
  // before it is closed; otherwise the kernel could reuse the number and the destructor would shut
  // down an unrelated socket.
  auto finish = [&] {
    {
      std::lock_guard l(m_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  };
  if (!conn.handshake()) {
    ERR_clear_error();
    {
      std::lock_guard l(m_);
      // Counted under the lock and announced after it, for wait_for_handshake_failures(). Such a
      // connection is also in connections_ but records no request.
      ++handshake_failures_;
    }
    cv_.notify_all();
    finish();
    return;
  }

  // Reads until the buffer holds `want` bytes; false when the peer closed or failed first.
  std::string buf;
  char chunk[16384];
  // May read past `want`; the surplus stays in buf for the next step. Returns true without
  // touching the socket when enough is already there, so callers ask for size() + 1 to force a
  // read.
  auto fill = [&](std::size_t want) {
    while (buf.size() < want) {
      long n = conn.read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, std::size_t(n));
    }
    return true;
  };

  // Head.
  std::size_t head_end;
  for (;;) {
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (buf.size() > kMaxHead || !fill(buf.size() + 1)) {
      finish();
      return;
    }
  }
  Recorded rec;
  {
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view start = head.substr(0, line_end);
    // Splits at the first and last space. For "GET /a/b?x=1 HTTP/1.1" these are at 3 and 12, so
    // the target is the 8 characters from 4, which split further into path "/a/b" and query "x=1".
    auto s1 = start.find(' ');
    auto s2 = start.rfind(' ');
    // No space, or only one, means a part is missing: the connection is closed without a reply or
    // a record.
    if (s1 == std::string_view::npos || s2 == s1) {
      finish();
      return;
    }
    rec.method = std::string(start.substr(0, s1));
    rec.target = std::string(start.substr(s1 + 1, s2 - s1 - 1));
    rec.version = std::string(start.substr(s2 + 1));
    auto q = rec.target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target as the path.
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = line.find(':');
      // Lines without a colon are skipped, but they remain visible in rec.raw.
      if (colon == std::string_view::npos) continue;
      rec.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
  }

  // An offset into buf, not a pointer or view, because fill() may reallocate the buffer. It skips
  // the four bytes of the blank line.
  std::size_t pos = head_end + 4;
  if (auto expect = rec.header("Expect"); expect && iequals(*expect, "100-continue"))
    conn.write_all("HTTP/1.1 100 Continue\r\n\r\n");

  // Body.
  auto te = rec.header("Transfer-Encoding");
  // Chunked takes precedence over Content-Length. With neither header the body stays empty and no
  // more is read.
  if (te && te->find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!fill(buf.size() + 1)) {
          finish();
          return;
        }
      }
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives
      // 26 and the chunk extension is ignored.
      std::size_t size = std::strtoull(buf.substr(pos, eol - pos).c_str(), nullptr, 16);
      pos = eol + 2;
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
            if (!fill(buf.size() + 1)) {
              finish();
              return;
            }
          }
          // A line end right at pos means an empty line, which closes the trailers; trailer fields
          // are passed over and kept only in rec.raw.
          bool empty = eol == pos;
          pos = eol + 2;
          if (empty) break;
        }
        break;
      }
      // The extra 2 bytes are the CRLF behind the chunk data, which has to be read as well but
      // doesn't belong to the body.
      if (rec.body.size() + size > kMaxBody || !fill(pos + size + 2)) {
        finish();
        return;
      }
      rec.body.append(buf, pos, size);
      pos += size + 2;
    }
  } else if (auto cl = rec.header("Content-Length")) {
    std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    if (n > kMaxBody || !fill(pos + n)) {
      finish();
      return;
    }
    rec.body = buf.substr(pos, n);
    pos += n;
  }
  // Cut at pos, so bytes read beyond the end of this request are left out.
  rec.raw = buf.substr(0, pos);

  {
    std::lock_guard l(m_);
    // Recorded before pick() runs, so a handler that calls requests() finds its own request there.
    recorded_.push_back(rec);
  }
  cv_.notify_all();

  Reply reply = pick(rec);

  // Stall: wait for the time (or for ever), ending early when the server stops or the client leaves.
  if (reply.stall_forever || reply.stall.count() > 0) {
    auto deadline = std::chrono::steady_clock::now() + reply.stall;
    for (;;) {
      if (stopping()) {
        finish();
        return;
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (!reply.stall_forever && left <= std::chrono::milliseconds(0)) break;
      // Waits in slices of at most 50 ms so that stopping() is checked often. The + 1 makes up for
      // the truncated fraction and avoids a zero wait: 0.4 ms left gives 1, 120.5 ms gives 121,
      // clamped to 50.
      int wait_ms = reply.stall_forever
                        ? 50
                        : int(std::clamp<long long>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, 50));
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr > 0) {
        if (p.revents & (POLLHUP | POLLERR)) {
          finish();
          return;
        }
        // A client sends nothing more on this connection except its close (or TLS close_notify).
        long n = conn.read(chunk, sizeof chunk);
        // Ends the stall when the client leaves or the read fails; bytes that do arrive are
        // dropped and the wait goes on.
        if (n <= 0) {
          finish();
          return;
        }
      }
    }
  }

  if (reply.cut) {
    // No answer at all: close both directions at once.
    ::shutdown(fd, SHUT_RDWR);
    finish();
    return;
  }
  if (reply.raw) {
    // Sent without any added header or length, so a test can produce malformed or truncated
    // answers.
    conn.write_all(*reply.raw);
    conn.close_gracefully();
    finish();
    return;
  }

  std::string reason = reply.reason;
  if (reason.empty()) reason = std::string(ulo::http::reason_phrase(std::uint16_t(reply.status)));
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  bool has_length = false, has_connection = false;
  for (const auto& [k, v] : reply.headers) {
    // Either header in the script turns off the automatic length, so a test can announce a length
    // that differs from the body, or send its own chunked encoding.
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) has_length = true;
    if (iequals(k, "Connection")) has_connection = true;
    head += k + ": " + v + "\r\n";
  }
  // HTTP gives these statuses no body, so neither the automatic Content-Length nor reply.body is
  // sent.
  bool bodiless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  if (!has_length && !bodiless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!has_connection) head += "Connection: close\r\n";
  head += "\r\n";
  bool ok = conn.write_all(head);
  // The head is already written, so the client can see status and headers while the body is held
  // back. Short sleeps let a stopping server cut the wait short.
  if (ok && reply.stall_after_head.count() > 0) {
    auto deadline = std::chrono::steady_clock::now() + reply.stall_after_head;
    while (std::chrono::steady_clock::now() < deadline && !stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // HEAD gets the same head as GET, with the length of the body it doesn't receive.
  if (ok && rec.method != "HEAD" && !bodiless && !reply.body.empty()) conn.write_all(reply.body);
  conn.close_gracefully();
  // Lets the client read everything before the socket goes (a close with unread input sends RST).
  pollfd p{fd, POLLIN, 0};
  // With a silent client this lasts about 40 times 50 ms, two seconds, and then closes anyway; it
  // ends sooner when the client closes, the read fails or the server stops.
  for (int i = 0; i < 40 && !stopping(); ++i) {
    if (::poll(&p, 1, 50) != 0) {
      if (conn.read(chunk, sizeof chunk) <= 0) break;
    }
  }
  finish();
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("closed_port: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 makes the kernel pick an unused port, and getsockname reads back its number.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_port: bind");
  }
  ::close(fd);  // never listened: connections to it are refused
  return ntohs(a.sin_port);
}

}  // namespace ulo_test
