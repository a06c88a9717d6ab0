// Apart from the helper's start, so a helper program links only this.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/helper_process.hpp"

namespace ulo::platform {

// The moved-from object is left with -1, so only one of the two closes the descriptor.
PacketSocket::PacketSocket(PacketSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

PacketSocket& PacketSocket::operator=(PacketSocket&& o) noexcept {
  // Without this check a self-move would close the socket and end up holding -1.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void PacketSocket::close() {
  // fd_ becomes -1 before the system call, so a second close() does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool PacketSocket::send(std::string_view packet) const {
  if (fd_ < 0) return false;
  for (;;) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE, whose
    // default action ends the process.
    const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == packet.size();
    if (errno != EINTR) return false;
  }
}

PacketSocket::Received PacketSocket::receive(std::string& out, int timeout_ms, std::size_t max) const {
  if (fd_ < 0) return Received::Ended;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r > 0) break;
    if (r == 0) return Received::TimedOut;
    if (errno != EINTR) return Received::Ended;
  }
  // recv needs the full room up front; a 10-byte packet with max 4096 grows the string to 4096 and
  // then cuts it to 10.
  out.resize(max);
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      return Received::Packet;
    }
    // A count of 0 is taken as the end whatever errno holds.
    if (n == 0 || errno != EINTR) {
      out.clear();
      return Received::Ended;
    }
  }
}

}  // namespace ulo::platform
