#pragma once
// Sockets on plain descriptors: every one close-on-exec (a child process, a web view's, must not
// inherit a connection) and a send never raises SIGPIPE. Over the standard library only, so that
// the toolkit's HTTP client can use them too. A call answers the system's error number, 0 when
// it is done, unless it says otherwise.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ulo::platform::raw {

// A socket as socket(2) makes it, close-on-exec; -1 on failure. (libcurl's opener.)
int open_socket_cloexec(int family, int type, int protocol);
// A TCP stream socket of `family`.
int open_tcp_socket(int family, int& fd);
// A close-on-exec duplicate of `fd`; -1 on failure.
int duplicate_fd(int fd);

// Ends both directions of the connection (for every descriptor that shares it).
void shut_down_socket(int fd);
// Ends the sending direction.
void shut_down_sending(int fd);

// Sends at most `size` bytes once; `sent` what went. `dont_wait`: only what fits at once.
int send_some(int fd, const char* data, std::size_t size, bool dont_wait, std::size_t& sent);
// Receives at most `size` bytes once; `got` 0 when the peer closed.
int receive_some(int fd, char* buf, std::size_t size, bool dont_wait, std::size_t& got);
// Makes `fd` blocking, with sends bounded by `seconds`.
void block_with_send_bound(int fd, int seconds);

// A listening socket on 127.0.0.1 at a port the system chooses, non-blocking.
struct LoopbackListen {
  // The step that failed: none, resolving 127.0.0.1 (`resolve_error` its text), opening a socket,
  // binding or listening, no address at all, reading the port.
  enum Step { Done, Resolving, Opening, Binding, NoAddress, ReadingPort } step = Done;
  int err = 0;
  std::string resolve_error;
  int fd = -1;
  std::uint16_t port = 0;
};
LoopbackListen listen_on_loopback(int backlog);
// Takes a waiting connection, non-blocking; `fd` the connection's.
int accept_connection(int listen_fd, int& fd);

// One descriptor to wait on and what it was found to be.
struct Polled {
  int fd = -1;
  bool readable = false;
  bool hung_up = false;
  bool failed = false;
  bool invalid = false;  // not an open descriptor
  bool any() const { return readable || hung_up || failed || invalid; }
};
// Waits up to `timeout_ms` (negative: without a bound) until one of `fds` can be read, hung up or
// failed, and marks them; `ready` how many. An interrupted wait answers EINTR.
int wait_for_input(std::span<Polled> fds, int timeout_ms, int& ready);

// A descriptor that becomes readable once `wake` was called on it (a stop for a blocking wait).
int open_wake_fd(int& fd);
void wake(int fd);

}  // namespace ulo::platform::raw
