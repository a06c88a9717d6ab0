#pragma once
// What a child of the program holds: its open descriptors and their targets, written by the child
// itself to "{ULO_TEST_FD_REPORT_DIR}/{name}", one "descriptor<TAB>target" a line. The report's own
// file and the listed folder are left out. Plain C calls only: it runs in stand-in programs and
// inside a forked child.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fd_report {

inline void write_report(const char* name) {
  const char* dir = std::getenv("ULO_TEST_FD_REPORT_DIR");
  if (!dir || !name) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s", dir, name);
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) {
    ::close(out);
    return;
  }
  const int listing = ::dirfd(fds);
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == out || fd == listing) continue;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    char line[4200];
    const int len = std::snprintf(line, sizeof line, "%d\t%s\n", fd, target);
    if (len > 0) (void)!::write(out, line, static_cast<std::size_t>(len));
  }
  ::closedir(fds);
  ::close(out);
}

}  // namespace fd_report
