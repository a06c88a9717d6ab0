// Opening addresses in the default browser through xdg-open.
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace ulo::platform {

namespace {
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
// The children that were still running when their call stopped waiting, reaped without waiting
// at each call. Never destroyed: nothing to do at the process's end.
class StillRunning {
public:
  void push(pid_t pid) {
    std::lock_guard l(m_);
    pids_.push_back(pid);
  }
  void reap_ended() {
    std::lock_guard l(m_);
    std::erase_if(pids_, [](pid_t pid) {
      int status = 0;
      pid_t w = 0;
      while ((w = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
      return w != 0;  // reaped now, or not ours to wait for any more
    });
  }

private:
  std::mutex m_;
  std::vector<pid_t> pids_;
};
StillRunning& still_running() {
  static auto* s = new StillRunning();
  return *s;
}
}  // namespace

ulo::Result<void> open_in_browser(const std::string& url) {
  still_running().reap_ended();
  // Only web addresses: xdg-open would just as well open a file or start a program.
  if (!starts_with_nocase(url, "https://") && !starts_with_nocase(url, "http://"))
    return ulo::Error("only http and https addresses are opened in the browser");
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return ulo::Error("the address holds control characters");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The browser gets the standard streams only, nothing else this process holds.
  if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions, 3); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ulo::Error(fmt::format("starting xdg-open: {}", std::strerror(e)));
  }
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ulo::Error(fmt::format("starting xdg-open: {}", std::strerror(rc)));

  // xdg-open usually hands the address over and ends at once; some browsers keep it running.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status))
        return ulo::Error(fmt::format("xdg-open could not open the address (exit status {})", WEXITSTATUS(status)));
      return ulo::Error("xdg-open ended abnormally");
    }
    if (w < 0 && errno != EINTR) return {};  // reaped elsewhere; nothing more to learn
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: the browser has it. No thread waits for it (a browser may outlive the
  // program): it is reaped by a later call once it has ended, or by the system with the process.
  still_running().push(pid);
  return {};
}

}  // namespace ulo::platform
