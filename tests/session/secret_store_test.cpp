// The sealed refresh token against a real Secret Service: gnome-keyring on a private session bus,
// its login keyring made and unlocked for this test only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "processes.hpp"
#include "lib/session/session.hpp"
#include "platform/secret_store.hpp"

namespace fs = std::filesystem;

namespace {

using ulo_test::on_path;
using ulo_test::spawn;
using ulo_test::stop;

class RealKeyring : public ::testing::Test {
protected:
  static inline pid_t bus_ = -1, keyring_ = -1;
  static inline fs::path root_;
  static inline std::string skip_;

  static void SetUpTestSuite() {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) {
      skip_ = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    root_ = ulo_test::use_private_home("ulo-keyring");

    // No prompt of gnome-keyring's may show on a display that other tests share.
    ::unsetenv("DISPLAY");
    std::string addr = ulo_test::spawn_for_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_);
    if (bus_ <= 0 || addr.empty()) {
      skip_ = "no private session bus";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);

    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);  // the child must see the end of the password
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "test-password", 13), 13);
    ::close(in[1]);
    // Ready once its login keyring file exists.
    for (int i = 0; i < 200 && !fs::exists(root_ / "home/.local/share/keyrings/login.keyring"); ++i) ::usleep(25000);
    ::usleep(200000);
    int st = 0;
    if (keyring_ <= 0 || ::waitpid(keyring_, &st, WNOHANG) != 0) {
      skip_ = "gnome-keyring-daemon did not stay up";
      keyring_ = -1;
    }
  }
  static void TearDownTestSuite() {
    stop(keyring_);
    stop(bus_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
};

}  // namespace

TEST_F(RealKeyring, TheTokenIsSealedUnderAKeyTheSecretServiceKeeps) {
  auto p = ulo::platform::protect_secret("refresh-token-value");
  ASSERT_TRUE(p.ok()) << p.error().chain();
  ASSERT_TRUE(p->sealed) << "the Secret Service should have taken the key";
  EXPECT_EQ(p->bytes.find("refresh-token-value"), std::string::npos);
  EXPECT_TRUE(ulo::platform::is_sealed_form(p->bytes));
  EXPECT_EQ(ulo::platform::unprotect_secret(p->bytes), "refresh-token-value");
  // Every seal is fresh (a new nonce), under the same key.
  auto q = ulo::platform::protect_secret("refresh-token-value");
  ASSERT_TRUE(q.ok());
  EXPECT_NE(q->bytes, p->bytes);
  EXPECT_EQ(ulo::platform::unprotect_secret(q->bytes), "refresh-token-value");
  // A damaged file does not open.
  std::string bad = p->bytes;
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EXPECT_EQ(ulo::platform::unprotect_secret(bad), std::nullopt);
}

TEST_F(RealKeyring, StoredFileIsSealedAndAPlainOneIsStillRead) {
  fs::path dir = root_ / "app.tolvex.ulo";
  fs::path file = dir / "refresh-token";
  ASSERT_TRUE(ulo_lib::save_refresh_token(file, "rt-sealed"));
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("rt-sealed"), std::string::npos) << "not in the clear";
  EXPECT_EQ(ulo_lib::read_refresh_token(file), "rt-sealed");
  // A plain file written where no Secret Service answered reads as the text says; the next
  // save seals it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "rt-plain\n";
  EXPECT_EQ(ulo_lib::read_refresh_token(file), "rt-plain");
  ASSERT_TRUE(ulo_lib::save_refresh_token(file, "rt-plain"));
  std::ifstream again(file, std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ulo::platform::is_sealed_form(sealed));
}

// A Secret Service that exists but is locked (its unlock prompt cannot show: no display here) is
// not a missing one: nothing is written in clear, a sealed file reads as waiting, and the keeper
// waits for the unlock instead of sending the user to a new browser sign-in.
TEST_F(RealKeyring, ALockedServiceIsWaitedForNeverBypassed) {
  // Locked before this process has read the key.
  ASSERT_EQ(
      std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                  ">/dev/null 2>&1"),
      0);
  auto p = ulo::platform::protect_secret("rt-locked");
  EXPECT_FALSE(p.ok()) << "sealed or plain while the key store is locked";

  ulo_test::SessionEnv env;
  ulo::log::Capture cap;
  EXPECT_FALSE(ulo_lib::save_refresh_token(env.token_file(), "rt-locked"));
  EXPECT_FALSE(fs::exists(env.token_file())) << "written in clear";

  // A token sealed earlier (under the key the keyring keeps) waits for the unlock.
  fs::create_directories(env.dir);
  std::ofstream(env.token_file(), std::ios::binary) << ulo::platform::seal_with_key(std::string(32, 'k'), "rt-old");
  auto st = ulo_lib::read_stored_token(env.token_file());
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.token, std::nullopt);
  auto delay = ulo::rt::block_on(ulo_lib::refresh_session(env.app, env.state.session));
  EXPECT_EQ(delay, std::optional(ulo_lib::kLockedRetry));
  EXPECT_TRUE(cap.contains("the Secret Service is locked; the stored sign-in waits for it"));
  EXPECT_EQ(env.app->captured_count("sign in started"), 0);
  EXPECT_TRUE(fs::exists(env.token_file()));

  // A sign-in's tokens stay in memory meanwhile, and the run refreshes with them.
  ASSERT_TRUE(ulo_lib::apply_tokens(*env.app, env.session(),
                                    ulo_lib::oidc::TokenResponse{"A1", std::string("R1"), std::nullopt, 3600},
                                    env.session().epoch()));
  EXPECT_EQ(env.session().held_refresh_token(), "R1");
  std::ifstream in(env.token_file(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("R1"), std::string::npos) << "written in clear";
}
