// Opening addresses in the default browser through xdg-open.
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "runtime/threads.hpp"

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
}  // namespace

ulo::Result<void> open_in_browser(const std::string& url) {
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
  // Still running: the browser has it; a thread of the opener's own reaps it whenever it ends.
  // Never destroyed: a browser may outlive the process.
  static auto* reapers = new ulo::rt::ThreadSet();
  reapers->start([pid](std::stop_token) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  });
  return {};
}

}  // namespace ulo::platform
