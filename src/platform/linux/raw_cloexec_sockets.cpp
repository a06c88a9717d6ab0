// The opener of the HTTP client's sockets and the program's own socketpair, in a file of their
// own: the socketpair below takes every call in the program once this file is linked, which the
// HTTP client's use of the opener makes sure of.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/raw/sockets.hpp"

// libcurl makes a socket pair of its own for each transfer (to wake its poll) without
// SOCK_CLOEXEC and gives no way to ask for the flag, so a child process started meanwhile (a web
// view's) would inherit both ends. The program's own socketpair takes those calls and adds the
// flag. Every other caller gets the same, which suits each of them: a descriptor meant for a
// child is put in place for it with dup2, and that copy comes without the flag.
extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  return static_cast<int>(::syscall(SYS_socketpair, domain, type | SOCK_CLOEXEC, protocol, fds));
}

namespace ulo::platform::raw {

int open_socket_cloexec(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

}  // namespace ulo::platform::raw
