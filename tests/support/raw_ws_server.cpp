// The raw WebSocket server: blocking sockets, one thread per connection, frames by hand.
#include "support/raw_ws_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ulo_test {

namespace {

constexpr int kSmallBuffer = 4096;  // the kernel doubles it; keeps the window small

// Proves the handshake as RFC 6455 asks: the client's key with the protocol's fixed GUID appended
// is hashed with SHA-1 and encoded in base64.
std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // Base64 turns the 20 digest bytes into 28 characters, and EVP_EncodeBlock adds a terminating
  // zero that the returned count leaves out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Finds a header by name, ignoring case, and returns its value without leading spaces, or an empty
// string when there is none. The search starts after the first line break, so the request line is
// never taken for a header.
std::string header_value(const std::string& req, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = req.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    auto colon = req.find(':', pos);
    auto eol = req.find("\r\n", pos);
    // A colon beyond the line end belongs to a later line, so this line has no name to compare and
    // is skipped.
    if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
    std::string n = req.substr(pos, colon - pos);
    if (n.size() != name.size() || strncasecmp(n.data(), name.data(), n.size()) != 0) continue;
    auto v = req.substr(colon + 1, eol - colon - 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return "";
}

// A send may accept only part of the data, so the rest is offered again until all is taken.
// MSG_NOSIGNAL turns a closed connection into a false result instead of a signal that would end
// the test process.
bool write_all(int fd, std::string_view d) {
  while (!d.empty()) {
    auto n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Builds one final, unmasked frame, as a server sends it, with the shortest length form that fits.
// A payload of 300 bytes gets the marker 126 followed by 0x01 0x2C.
std::string frame_of(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
  }
  f.append(payload);
  return f;
}

struct Parsed {
  std::uint8_t opcode = 0;
  std::string payload;
};

// One whole client frame from the front of `buf` (taken out), or none while it is incomplete.
std::optional<Parsed> take_frame(std::string& buf) {
  if (buf.size() < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(buf[0]);
  auto b1 = static_cast<std::uint8_t>(buf[1]);
  std::size_t pos = 2;
  // The low seven bits are the length itself up to 125; 126 and 127 announce a two- or eight-byte
  // length after them. A second byte of 0x85 means masked with five bytes of payload.
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (static_cast<std::uint8_t>(buf[2]) << 8) | static_cast<std::uint8_t>(buf[3]);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf[2 + i]);
    pos = 10;
  }
  bool masked = b1 & 0x80;
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (buf.size() < pos + 4) return std::nullopt;
    std::memcpy(mask, buf.data() + pos, 4);
    pos += 4;
  }
  // Nothing has been removed from the buffer up to here, so an incomplete frame stays whole and is
  // parsed again once more bytes arrive.
  if (buf.size() < pos + len) return std::nullopt;
  Parsed p;
  p.opcode = b0 & 0x0F;
  p.payload = buf.substr(pos, len);
  // XOR with the repeating four-byte mask restores the payload. For an unmasked frame the mask is
  // zero and changes nothing.
  for (std::size_t i = 0; i < p.payload.size(); ++i) p.payload[i] = static_cast<char>(p.payload[i] ^ mask[i % 4]);
  buf.erase(0, pos + len);
  return p;
}

}  // namespace

// State of one connection, shared by the server's list and the script's thread. The socket is
// closed when the last holder lets go, unless a reset closed it earlier.
struct RawWsPeer::Impl {
  int fd = -1;
  std::string target;
  std::string in;  // read from the socket, not yet taken as frames
  std::atomic<bool> reset{false};
  bool ended = false;
  std::optional<std::uint16_t> close_code;  // of the client's close message

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  // Reads once (waiting up to `ms`); false at the end of the stream or on timeout.
  bool fill(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char b[65536];
    auto n = ::recv(fd, b, sizeof b, 0);
    // Only an ended or failed read marks the stream as ended; a timeout above leaves the flag
    // alone, so callers can tell the two apart.
    if (n <= 0) {
      ended = true;
      return false;
    }
    in.append(b, static_cast<std::size_t>(n));
    return true;
  }
};

const std::string& RawWsPeer::target() const { return impl_->target; }

bool RawWsPeer::send_text(std::string_view text) { return write_all(impl_->fd, frame_of(1, text)); }

bool RawWsPeer::send_raw(std::string_view bytes, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    pollfd p{impl_->fd, POLLOUT, 0};
    // The stall limit applies to each wait for room, not to the whole transfer. A false result may
    // come after part of the bytes has already gone out.
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    auto n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<WsFrame> RawWsPeer::recv(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered frames go first, so frames that arrived together with the handshake, or before the
    // stream ended, are still delivered. Pings are answered on the way and do not end the wait.
    while (auto f = take_frame(impl_->in)) {
      if (f->opcode == 1 || f->opcode == 2) return WsFrame{f->opcode == 2, std::move(f->payload)};
      if (f->opcode == 9) write_all(impl_->fd, frame_of(10, f->payload));
      if (f->opcode == 8) {
        // The code is the first two payload bytes, high byte first: 0x03 0xE8 is 1000. A close
        // message without them leaves the code unset.
        if (f->payload.size() >= 2)
          impl_->close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f->payload[0]) << 8) |
                                                         static_cast<std::uint8_t>(f->payload[1]));
        impl_->ended = true;
        return std::nullopt;
      }
    }
    if (impl_->ended || impl_->reset) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!impl_->fill(static_cast<int>(left.count())) && std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
  }
}

std::vector<WsFrame> RawWsPeer::reset_after_stall() {
  int fd = impl_->fd;
  // Nothing is read now: the small window fills and the client's kernel has to keep the rest.
  // Done when the queue stops growing.
  int last = -1;
  // Ends after three readings in a row equal the one before. Readings of 100, 900, 900, 900, 900
  // stop at the fifth, and a change at any point starts the count again.
  for (int stable = 0; stable < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int queued = 0;
    ::ioctl(fd, FIONREAD, &queued);
    stable = queued == last ? stable + 1 : 0;
    last = queued;
  }
  // Every byte that arrived was acknowledged or is about to be: look at them without taking
  // them (taking them would open the window and let more in), and send any acknowledgement
  // still held back.
  std::string held(static_cast<std::size_t>(std::max(last, 0)) + 1, '\0');
  auto n = ::recv(fd, held.data(), held.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) impl_->in.append(held.data(), static_cast<std::size_t>(n));
  int quick = 2;  // an even value: flush the pending acknowledgement, keep delaying later ones
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
  // Lingering with a zero timeout makes close drop the connection with a reset instead of the
  // orderly shutdown.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Set before the close, since the server's destructor looks at it before shutting a connection's
  // socket down.
  impl_->reset = true;
  ::close(fd);  // unread data: the kernel answers with a reset
  // Keeps the destructor from closing the same number again, which the system may have given to
  // another file by then.
  impl_->fd = -1;
  std::vector<WsFrame> out;
  // Returns the complete text and binary frames that had reached this side, including any left
  // from earlier reads. Control frames are dropped and a partial last frame is not reported.
  while (auto f = take_frame(impl_->in))
    if (f->opcode == 1 || f->opcode == 2) out.push_back(WsFrame{f->opcode == 2, std::move(f->payload)});
  return out;
}

std::optional<std::uint16_t> RawWsPeer::close_code() const { return impl_->close_code; }

// Waits for the end of the TCP stream and throws away whatever arrives meanwhile; a WebSocket
// close message alone does not satisfy it.
bool RawWsPeer::wait_socket_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (impl_->fd < 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{impl_->fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    if (::recv(impl_->fd, b, sizeof b, 0) <= 0) return true;
  }
}

bool RawWsPeer::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->ended && !impl_->reset) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Input is discarded unparsed so that it cannot pile up during a long wait. A close message
    // arriving here therefore does not set the close code.
    impl_->in.clear();
    impl_->fill(static_cast<int>(left.count()));
  }
  return true;
}

// The mutex guards the script, the thread list, the peer list and the accept count, which the
// accepting thread and the test both use.
struct RawWsServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex m;
  std::function<void(RawWsPeer&)> script;
  std::vector<std::thread> scripts;
  std::vector<std::shared_ptr<RawWsPeer::Impl>> peers;
  std::size_t accepts = 0;
  std::atomic<bool> stopping{false};

  void serve(std::shared_ptr<RawWsPeer::Impl> peer, std::function<void(RawWsPeer&)> s) {
    std::string req;
    // The request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it.
    while (req.find("\r\n\r\n") == std::string::npos) {
      char b[4096];
      auto n = ::recv(peer->fd, b, sizeof b, 0);
      if (n <= 0) return;
      req.append(b, static_cast<std::size_t>(n));
    }
    auto head_end = req.find("\r\n\r\n") + 4;
    // Bytes after the blank line are already frames, read along with the head; without this they
    // would be lost.
    peer->in = req.substr(head_end);
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    // The target lies between the first two spaces: "GET /live?x=1 HTTP/1.1" gives "/live?x=1".
    peer->target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string res =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(header_value(req, "Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: tolvex\r\n\r\n";
    if (!write_all(peer->fd, res)) return;
    RawWsPeer p(peer);
    // Returning from a script does not close the connection, as the peer list still holds it.
    // Without a script the connection is kept until the client ends it or the server is destroyed.
    if (s) s(p);
    else p.wait_closed(std::chrono::hours(1));
  }

  void accept_loop() {
    for (;;) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 50 ms limit lets the thread notice the stop flag even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping) return;
        continue;
      }
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto peer = std::make_shared<RawWsPeer::Impl>();
      peer->fd = fd;
      std::lock_guard l(m);
      ++accepts;
      peers.push_back(peer);
      // The script is copied under the lock, so a later on_connection affects only connections
      // accepted after it.
      scripts.emplace_back([this, peer, s = script] { serve(peer, s); });
    }
  }
};

RawWsServer::RawWsServer() : impl_(std::make_shared<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int small = kSmallBuffer;  // set before listen: accepted sockets inherit it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below for url().
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(a.sin_port);
  // A plain pointer is enough because the destructor joins this thread before it lets go of the
  // state.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The order matters: once the acceptor is joined, no peer or thread can be added. Shutting the
// sockets down then wakes scripts blocked in a read, so that their threads can end.
RawWsServer::~RawWsServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> ts;
  {
    std::lock_guard l(impl_->m);
    for (auto& p : impl_->peers)
      if (!p->reset && p->fd >= 0) ::shutdown(p->fd, SHUT_RDWR);
    ts.swap(impl_->scripts);
  }
  // Joined without the lock, since a script that is still running may call accepts(), which needs
  // it.
  for (auto& t : ts) t.join();
}

std::string RawWsServer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}
void RawWsServer::on_connection(std::function<void(RawWsPeer&)> script) {
  std::lock_guard l(impl_->m);
  impl_->script = std::move(script);
}
std::size_t RawWsServer::accepts() const {
  std::lock_guard l(impl_->m);
  return impl_->accepts;
}

}  // namespace ulo_test
