// What a child process inherits from the program: none of its descriptors (the log file, the
// server link's socket, an HTTP call's socket). The web views' processes are such children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "link/link.hpp"
#include "link_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"
#include "session/peers.hpp"
#include "support/eventually.hpp"

extern char** environ;

using namespace ulo_lib::link;
using namespace link_test;
namespace rt = ulo::rt;

namespace {

// The targets of the descriptors a child is started with ("socket:[123]", a path), as the child
// itself lists them: `ls -l /proc/self/fd`, spawned without any file action, so it holds what
// it inherited plus its standard streams and the folder it lists.
std::multiset<std::string> inherited() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ls", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  std::multiset<std::string> targets;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto before = line.substr(0, arrow);
    auto fd = std::stoi(before.substr(before.find_last_of(' ') + 1));
    std::string target = line.substr(arrow + 4);
    if (fd <= 2 || target.starts_with("/proc/")) continue;  // its streams and the listed folder
    targets.insert(target);
  }
  return targets;
}

std::multiset<std::string> minus(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  auto out = a;
  for (auto& x : b)
    if (auto it = out.find(x); it != out.end()) out.erase(it);
  return out;
}

}  // namespace

TEST(ChildDescriptors, InheritNoneOfTheProgramsDescriptors) {
  const auto before = inherited();

  // The log file.
  auto dir = std::filesystem::temp_directory_path() / ("ulo-inherit-" + std::to_string(::getpid()));
  ASSERT_TRUE(ulo::log::init_file(dir));
  ulo::log::info(ulo::log::kCore, "a line for the file");

  // An open server link.
  ulo_test::DevPeers peers;
  const std::string token = peers.mint_tokens().at("access_token").get<std::string>();
  peers.control("POST", "/turn", {{"mode", "normal"}, {"steps", nlohmann::json::parse(R"([{"wait":"end"}])")}});
  auto [tx, rx] = rt::channel<LinkEvent>(kLinkEventRoom);
  auto link = start_link(link_url(peers.ws(), std::string_view("mode=chat&endpoint=1"), "1", "linux"),
                         token_of(token), std::move(tx), true);
  ASSERT_TRUE(ulo_test::eventually([&] {
    auto all = peers.control("GET", "/connections?path=/loop");
    return !all.empty() && all.back()["closed"].is_null();
  }));

  // An HTTP call in flight, to a listener (of the test's own, close-on-exec) that never answers.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::thread call([port = ntohs(a.sin_port)] {
    ulo::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/slow";
    req.timeout = std::chrono::seconds(5);
    req.use_proxy = false;
    (void)ulo::http::send_blocking(req);
  });
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  const auto leaked = minus(inherited(), before);
  std::string shown;
  for (auto& t : leaked) shown += "\n  " + t;
  EXPECT_TRUE(leaked.empty()) << "a child inherited:" << shown;

  ::close(accepted);  // the call fails now and its thread ends
  call.join();
  ::close(listener);
  link.close();
  std::filesystem::remove_all(dir);
}
