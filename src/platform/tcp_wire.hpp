#pragma once
// Byte counts of a TCP connection as the kernel keeps them (Linux: TCP_INFO and SIOCOUTQ).
#include <cstdint>
#include <optional>

namespace ulo::platform {

struct TcpWire {
  std::uint64_t written = 0;  // bytes handed to the kernel (on the scale of `acked`)
  std::uint64_t acked = 0;    // bytes the peer acknowledged
  bool reset = false;         // the connection is closed for good: no acknowledgement will come
};

// The counts of the socket `fd`, read so that `written` and `acked` belong to one moment;
// none when the system does not give them.
std::optional<TcpWire> tcp_wire(int fd);

}  // namespace ulo::platform
