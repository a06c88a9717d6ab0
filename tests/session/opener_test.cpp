// The platform opener, with a stand-in xdg-open on PATH that records what it was given.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/opener.hpp"

namespace fs = std::filesystem;

namespace {
struct FakeXdgOpen {
  fs::path dir;
  std::string old_path;
  // `linger`: seconds it keeps running after taking the address (a browser that stays).
  explicit FakeXdgOpen(int exit_code, int linger = 0) {
    std::string tmpl = (fs::temp_directory_path() / "ulo-opener-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "args").string() << "'\n"
                                    << (linger > 0 ? "sleep " + std::to_string(linger) + "\n" : "") << "exit "
                                    << exit_code << "\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeXdgOpen() {
    ::setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string args() const {
    std::ifstream in(dir / "args");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};
// This process's children that have ended and wait to be reaped.
int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    int ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}
}  // namespace

TEST(Opener, HandsTheAddressOverAsOneArgumentAndReportsAFailedOpen) {
  {
    FakeXdgOpen fake(0);
    const std::string url = "https://id.example/end?client_id=1&post_logout_redirect_uri=a%20b; echo x";
    ASSERT_TRUE(ulo::platform::open_in_browser(url).ok());
    EXPECT_EQ(fake.args(), url + "\n") << "one argument, never through a shell";
  }
  {
    FakeXdgOpen fake(4);
    auto r = ulo::platform::open_in_browser("http://127.0.0.1:5/x");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("exit status 4"), std::string::npos) << r.error().message();
  }
}

TEST(Opener, RefusesWhatIsNotAWebAddress) {
  FakeXdgOpen fake(0);
  for (const char* url :
       {"file:///etc/passwd", "/usr/bin/xterm", "--help", "javascript:alert(1)", "https://x/\nfile:///y", ""})
    EXPECT_FALSE(ulo::platform::open_in_browser(url).ok()) << url;
  EXPECT_EQ(fake.args(), "") << "xdg-open never ran";
  EXPECT_TRUE(ulo::platform::open_in_browser("HTTPS://Example.org/").ok());
}

// An opener that keeps running past the wait (the browser itself) is not waited for by a thread:
// once it has ended, the next call reaps it, so no ended child is left behind.
TEST(Opener, AnOpenerStillRunningAfterTheWaitIsReapedByALaterCall) {
  {
    FakeXdgOpen lingering(0, 6);
    ASSERT_TRUE(ulo::platform::open_in_browser("https://example.org/stays").ok());
    EXPECT_EQ(lingering.args(), "https://example.org/stays\n");
  }
  // It ends meanwhile and waits to be reaped.
  for (int i = 0; i < 100 && zombie_children() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zombie_children(), 1);
  FakeXdgOpen quick(0);
  ASSERT_TRUE(ulo::platform::open_in_browser("https://example.org/next").ok());
  EXPECT_EQ(zombie_children(), 0);
}
