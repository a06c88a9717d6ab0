#pragma once
// A helper program of ours in a process of its own, joined to this one by a socket that keeps
// each packet whole (for work whose memory should end with it).
//
//   auto h = HelperProcess::start("/path/to/helper", {});   // its end is its descriptor 3
//   h->socket().send(bytes); h->socket().receive(answer, 5000);
//   // dropping h closes the socket, and the helper ends on that
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace ulo::platform {

// The descriptor a helper finds its socket on.
inline constexpr int kHelperSocket = 3;

// One end of a packet socket (owned: closed with it).
class PacketSocket {
public:
  explicit PacketSocket(int fd = -1) : fd_(fd) {}
  PacketSocket(PacketSocket&& o) noexcept;
  PacketSocket& operator=(PacketSocket&& o) noexcept;
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;
  ~PacketSocket() { close(); }

  // Sends one packet whole. False when the other end is gone (never a SIGPIPE).
  bool send(std::string_view packet) const;

  enum class Received { Packet, Ended, TimedOut };
  // Waits up to `timeout_ms` (negative: without a bound) for one packet and puts it in `out`
  // (a packet longer than `max` bytes is cut). Ended: the other end closed or the socket failed.
  Received receive(std::string& out, int timeout_ms, std::size_t max = 65536) const;

  void close();
  bool is_open() const { return fd_ >= 0; }

private:
  int fd_;
};

class HelperProcess {
public:
  // Starts `program` with `args` (after its name) and this process's environment; the helper's
  // end of the socket is its descriptor `kHelperSocket`. Fails with the system's reason.
  static ulo::Result<HelperProcess> start(const std::string& program, const std::vector<std::string>& args);

  HelperProcess(HelperProcess&& o) noexcept;
  HelperProcess& operator=(HelperProcess&&) = delete;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Closes the socket and waits for the helper to end; one that has not ended 2 s later is killed.
  ~HelperProcess();

  PacketSocket& socket() { return socket_; }
  int pid() const { return pid_; }

private:
  HelperProcess(int pid, PacketSocket s) : pid_(pid), socket_(std::move(s)) {}
  int pid_ = -1;
  PacketSocket socket_;
};

}  // namespace ulo::platform
