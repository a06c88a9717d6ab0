/*
 * Wraps the socket calls for TCP connections, a loopback listener and an eventfd that can wake a
 * poll. Most functions return 0 or an errno value and give descriptors and counts through
 * reference parameters. Listening and accepted sockets start non-blocking, to be used with
 * wait_for_input; block_with_send_bound switches one to blocking calls.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/raw/sockets.hpp"

namespace ulo::platform::raw {

int open_tcp_socket(int family, int& fd) {
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? errno : 0;
}

// Returns the new descriptor or -1, not an errno value; the 0 is the lowest number the copy may
// get.
int duplicate_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Ends the connection for every copy of the descriptor, but leaves fd itself open and still to be
// closed.
void shut_down_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }
void shut_down_sending(int fd) { ::shutdown(fd, SHUT_WR); }

int send_some(int fd, const char* data, std::size_t size, bool dont_wait, std::size_t& sent) {
  sent = 0;
  // MSG_DONTWAIT holds for this call alone and leaves the socket's own mode as it is. Fewer bytes
  // than size may be taken, so callers go by sent.
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
  if (n < 0) return errno;
  sent = static_cast<std::size_t>(n);
  return 0;
}

int receive_some(int fd, char* buf, std::size_t size, bool dont_wait, std::size_t& got) {
  got = 0;
  ssize_t n = ::recv(fd, buf, size, dont_wait ? MSG_DONTWAIT : 0);
  if (n < 0) return errno;
  // On a TCP socket, 0 bytes with a return of 0 means the peer has finished sending, when size is
  // not 0.
  got = static_cast<std::size_t>(n);
  return 0;
}

void block_with_send_bound(int fd, int seconds) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Once blocking, a send that can place nothing for this long fails with EAGAIN; 0 seconds would
  // mean no bound.
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

LoopbackListen listen_on_loopback(int backlog) {
  LoopbackListen out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  if (int rc = ::getaddrinfo("127.0.0.1", "0", &hints, &res); rc != 0) {
    out.step = LoopbackListen::Resolving;
    out.resolve_error = gai_strerror(rc);
    return out;
  }
  // Stays if the list is empty; otherwise step and err tell of the last address that failed,
  // unless one succeeds.
  out.step = LoopbackListen::NoAddress;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      out.step = LoopbackListen::Opening;
      out.err = errno;
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      out.step = LoopbackListen::Binding;
      // Taken before the close, which may change errno.
      out.err = errno;
      ::close(fd);
      continue;
    }
    out.fd = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (out.fd < 0) return out;

  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(out.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    out.step = LoopbackListen::ReadingPort;
    out.err = errno;
    ::close(out.fd);
    out.fd = -1;
    return out;
  }
  out.step = LoopbackListen::Done;
  out.err = 0;
  // The port arrives in network byte order: without ntohs, 8080 (0x1F90) would read as 36895
  // (0x901F) on a little-endian machine.
  out.port = ntohs(local.sin_port);
  return out;
}

int accept_connection(int listen_fd, int& fd) {
  // On Linux an accepted socket does not inherit the listener's flags, so both are asked for
  // again.
  fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int wait_for_input(std::span<Polled> fds, int timeout_ms, int& ready) {
  ready = 0;
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (const auto& f : fds) p.push_back({f.fd, POLLIN, 0});
  int n = ::poll(p.data(), p.size(), timeout_ms);
  // On an error the entries of fds keep their old flags; on a timeout the result is 0, ready is 0
  // and the flags are all cleared.
  if (n < 0) return errno;
  ready = n;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // poll reports POLLHUP, POLLERR and POLLNVAL without being asked, so requesting POLLIN is
    // enough.
    short re = p[i].revents;
    fds[i].readable = (re & POLLIN) != 0;
    fds[i].hung_up = (re & POLLHUP) != 0;
    fds[i].failed = (re & POLLERR) != 0;
    fds[i].invalid = (re & POLLNVAL) != 0;
  }
  return 0;
}

int open_wake_fd(int& fd) {
  fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? errno : 0;
}

void wake(int fd) {
  // An eventfd takes 8-byte values and adds them up: two wakes before a read leave 2, and the
  // descriptor stays readable until it is read.
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
}

}  // namespace ulo::platform::raw
