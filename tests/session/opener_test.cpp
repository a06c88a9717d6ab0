// The platform opener, with a stand-in xdg-open on PATH that records what it was given.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/opener.hpp"

namespace fs = std::filesystem;

namespace {
struct FakeXdgOpen {
  fs::path dir;
  std::string old_path;
  explicit FakeXdgOpen(int exit_code) {
    std::string tmpl = (fs::temp_directory_path() / "ulo-opener-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "args").string() << "'\nexit "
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
