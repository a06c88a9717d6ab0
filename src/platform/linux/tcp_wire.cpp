// Kept apart from every user of Asio: the kernel's tcp_info (with tcpi_bytes_acked) comes from
// <linux/tcp.h>, which clashes with the <netinet/tcp.h> that Asio includes.
#include "platform/tcp_wire.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace ulo::platform {

namespace {
constexpr unsigned char kTcpClose = 7;  // TCP_CLOSE of the kernel's states (not in the uapi header)
}

std::optional<TcpWire> tcp_wire(int fd) {
  if (fd < 0) return std::nullopt;
  // bytes_acked only grows: when it reads the same before and after the queue's size, the
  // queue belongs to that same moment, and acked + queued is everything ever written.
  for (int tries = 0; tries < 16; ++tries) {
    tcp_info a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    int queued = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &a, &la) != 0) return std::nullopt;
    if (la < offsetof(tcp_info, tcpi_bytes_acked) + sizeof a.tcpi_bytes_acked) return std::nullopt;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &b, &lb) != 0) return std::nullopt;
    if (a.tcpi_bytes_acked != b.tcpi_bytes_acked) continue;
    TcpWire w;
    w.acked = b.tcpi_bytes_acked;
    w.written = w.acked + static_cast<std::uint64_t>(queued);
    w.reset = b.tcpi_state == kTcpClose;
    return w;
  }
  return std::nullopt;
}

}  // namespace ulo::platform
