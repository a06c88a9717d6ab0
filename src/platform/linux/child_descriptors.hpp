#pragma once
// The descriptors a child of ours must not get. Libraries in this process (the web engine's
// JavaScriptCore and memory monitor among them) open files without close-on-exec, and whatever
// the process holds at a fork or exec would otherwise reach the child and stay open there for as
// long as it runs. Everything here is async-signal-safe (system calls only, no allocation), so it
// may run in a child between fork and exec.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace ulo::platform::child_fds {

namespace detail {

enum class Act { Close, MarkCloseOnExec };

inline void act_on(int fd, Act act) noexcept {
  if (act == Act::Close) ::close(fd);
  else if (int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The kernel's close_range over [first, last]; false when this kernel lacks it (or the flag).
inline bool range(unsigned first, unsigned last, Act act) noexcept {
  if (first > last) return true;
#ifdef SYS_close_range
  const unsigned flags = act == Act::Close ? 0U : CLOSE_RANGE_CLOEXEC;
  return ::syscall(SYS_close_range, first, last, flags) == 0;
#else
  (void)act;
  return false;
#endif
}

// Without close_range: the descriptors /proc lists, read with getdents64 (no allocation). Closing
// while reading may skip entries, so the listing starts over until a pass closes nothing.
inline bool by_listing(int first, int keep, Act act) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[4096];
  for (bool again = true; again;) {
    again = false;
    if (::lseek(dir, 0, SEEK_SET) != 0) break;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short reclen = 0;
        __builtin_memcpy(&reclen, buf + off + 16, sizeof reclen);
        if (reclen == 0) break;
        const char* name = buf + off + 19;
        off += reclen;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c; ++c) {
          if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (!number || fd < first || fd == keep || fd == dir) continue;
        act_on(fd, act);
        if (act == Act::Close) again = true;
      }
    }
  }
  ::close(dir);
  return true;
}

inline void all_from(int first, int keep, Act act) noexcept {
  const unsigned top = ~0U;
  bool done = keep >= first ? range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, act) &&
                                  range(static_cast<unsigned>(keep) + 1, top, act)
                            : range(static_cast<unsigned>(first), top, act);
  if (done || by_listing(first, keep, act)) return;
  // No /proc either: every number up to the limit on open files.
  rlimit lim{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(lim.rlim_cur < 1048576 ? lim.rlim_cur : 1048576)
                        : 65536;
  for (long fd = first; fd < last; ++fd)
    if (fd != keep) act_on(static_cast<int>(fd), act);
}

}  // namespace detail

// In a child between fork and exec (or a forked child that does not exec): closes every
// descriptor from `first` on except `keep` (-1: none).
inline void close_from(int first, int keep = -1) noexcept { detail::all_from(first, keep, detail::Act::Close); }

// In this process right before an exec that replaces it: every descriptor from `first` on is
// marked close-on-exec, except `keep` (-1: none). Should the exec fail, they all stay open here.
inline void close_on_exec_from(int first, int keep = -1) noexcept {
  detail::all_from(first, keep, detail::Act::MarkCloseOnExec);
}

}  // namespace ulo::platform::child_fds
