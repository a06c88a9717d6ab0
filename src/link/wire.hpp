#pragma once
// The kernel's byte counts of the link's sockets, under the link's names.
#include "platform/tcp_wire.hpp"

namespace ulo_lib::link {

using ulo::platform::tcp_wire;
using ulo::platform::TcpWire;

}  // namespace ulo_lib::link
