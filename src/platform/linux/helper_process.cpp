#include "platform/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/child_descriptors.hpp"

extern char** environ;

namespace ulo::platform {

namespace {

constexpr int kEndBoundMs = 2000;

// Waits for the child to end, killing it when it has not within the bound. A pidfd lets the
// wait have a bound without looking again and again; without one the wait is plain.
void reap(int pid) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    pollfd p{static_cast<int>(pidfd), POLLIN, 0};
    int r = 0;
    do r = ::poll(&p, 1, kEndBoundMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) ::kill(pid, SIGKILL);
    ::close(static_cast<int>(pidfd));
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ulo::Result<HelperProcess> HelperProcess::start(const std::string& program, const std::vector<std::string>& args) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return ulo::Error(fmt::format("a socket for {}: {}", program, std::strerror(errno)));
  PacketSocket ours(sv[0]);
  int theirs = sv[1];
  // dup2 onto the same number would leave its close-on-exec flag set.
  if (theirs == kHelperSocket) {
    theirs = ::fcntl(sv[1], F_DUPFD_CLOEXEC, kHelperSocket + 1);
    ::close(sv[1]);
    if (theirs < 0) return ulo::Error(fmt::format("a socket for {}: {}", program, std::strerror(errno)));
  }
  PacketSocket theirs_owned(theirs);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, kHelperSocket);
  // The socket and the standard streams only: whatever else this process holds stays here.
  if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocket + 1); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ulo::Error(fmt::format("starting {}: {}", program, std::strerror(e)));
  }
  // The helper starts with no signal blocked, whatever the starting thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return ulo::Error(std::strerror(err));
  return HelperProcess(pid, std::move(ours));
}

HelperProcess::HelperProcess(HelperProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), socket_(std::move(o.socket_)) {}

HelperProcess::~HelperProcess() {
  socket_.close();
  if (pid_ > 0) reap(pid_);
}

}  // namespace ulo::platform
