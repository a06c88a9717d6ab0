// The key store's prompts as a user meets them: gnome-keyring on a private session bus shows its
// prompt (gcr-prompter) on a display of this test's own, and the "user" answers it through XTest
// after the program has stopped waiting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "lib/session/session.hpp"
#include "platform/secret_store.hpp"
#include "processes.hpp"
#include "support/commands.hpp"
#include "support/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The visible prompt windows on the test's display.
int prompts_shown() {
  auto out = ulo_test::tool_output("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

bool succeeds(const std::string& cmd) { return ulo_test::run(cmd) == 0; }

// What the user types into the shown prompt: one xdotool command each ("type" takes the rest of
// its line as text).
void answer(const std::vector<std::string>& steps) {
  ASSERT_TRUE(succeeds("xdotool search --onlyvisible --class gcr-prompter windowfocus --sync"));
  for (const auto& s : steps) ASSERT_TRUE(succeeds("xdotool " + s)) << s;
}

enum class Start { NoKeyring, LockedKeyring };

class KeyringPrompt : public ::testing::TestWithParam<Start> {
protected:
  // The program's owner of the prompting calls; its end comes after TearDown's.
  ulo::platform::KeyPromptOwner prompts_;
  pid_t display_ = -1, bus_ = -1, keyring_ = -1;
  fs::path root_;

  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "gdbus"})
      if (!ulo_test::on_path(p)) GTEST_SKIP() << p << " is not installed";
    if (!fs::exists("/usr/libexec/gcr-prompter")) GTEST_SKIP() << "gcr-prompter is not installed";
    root_ = ulo_test::use_private_home("ulo-prompt");
    // A display of its own: the prompt takes the keyboard, which tests on a shared one need.
    auto number = ulo_test::spawn_for_line({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, display_);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    // The bus starts the prompter on demand, with its own environment (the display above).
    auto addr = ulo_test::spawn_for_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_);
    ASSERT_FALSE(addr.empty()) << "no private session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    if (GetParam() == Start::LockedKeyring) {
      int in[2];
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      keyring_ =
          ulo_test::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
      ::close(in[0]);
      ASSERT_EQ(::write(in[1], "pw-1", 4), 4);
      ::close(in[1]);
      ASSERT_TRUE(ulo_test::eventually([&] { return fs::exists(root_ / "home/.local/share/keyrings/login.keyring"); }));
    } else {
      keyring_ = ulo_test::spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, -1, -1);
    }
    ASSERT_TRUE(ulo_test::eventually([] {
      return ulo_test::tool_output(
                 "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                 "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null")
                 .find("true") != std::string::npos;
    })) << "gnome-keyring-daemon did not take the Secret Service's name";
    if (GetParam() == Start::LockedKeyring) {
      ASSERT_TRUE(
          succeeds("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                   "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\""));
    }
  }
  void TearDown() override {
    ulo_test::stop(keyring_);
    ulo_test::stop(bus_);
    ulo_test::stop(display_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // The user's answer that makes the keyring, or opens the locked one.
  std::vector<std::string> accepting_keys() const {
    if (GetParam() == Start::NoKeyring) return {"type pw-2", "key Tab", "type pw-2", "key Return"};
    return {"type pw-1", "key Return"};
  }
};

// A sign-in while the keyring asks the user signs this run in at once and holds the token; the
// prompt stays up after the program stopped waiting, no second one joins it, and once the user
// has answered the held token goes into the file, sealed.
TEST_P(KeyringPrompt, AnAnswerAfterTheWaitStillCountsAndTheHeldTokenIsStored) {
  ulo_test::SessionEnv env;
  ASSERT_TRUE(ulo_lib::apply_tokens(*env.app, env.session(),
                                    ulo_lib::oidc::TokenResponse{"A1", std::string("R1"), std::nullopt, 3600},
                                    env.session().epoch()));
  EXPECT_EQ(env.session().token_watch.get(), "A1");
  EXPECT_EQ(env.session().held_refresh_token(), "R1");
  EXPECT_FALSE(fs::exists(env.token_file())) << "written while the keyring was closed";
  ASSERT_TRUE(ulo_test::eventually([] { return prompts_shown() == 1; })) << "no prompt shown";

  // The keeper's next try while the user is still typing: nothing stored, no second prompt.
  EXPECT_FALSE(ulo_lib::save_held_token(*env.app, env.session()));
  EXPECT_EQ(prompts_shown(), 1);

  answer(accepting_keys());
  ASSERT_TRUE(ulo_test::eventually([] { return prompts_shown() == 0; }));
  ASSERT_TRUE(ulo_test::eventually([&] { return ulo_lib::save_held_token(*env.app, env.session()); }, 20s,
                                   [] { std::this_thread::sleep_for(200ms); }));
  EXPECT_EQ(env.session().held_refresh_token(), std::nullopt);
  std::ifstream in(env.token_file(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ulo::platform::is_sealed_form(bytes));
  EXPECT_EQ(ulo_lib::read_refresh_token(env.token_file()), "R1");
}

// A prompt the user turned down is not shown again in this run: the token stays in memory and is
// never written in clear.
TEST_P(KeyringPrompt, APromptTurnedDownIsNotShownAgain) {
  auto first = ulo::platform::protect_secret("rt-1");
  EXPECT_FALSE(first.ok());
  ASSERT_TRUE(ulo_test::eventually([] { return prompts_shown() == 1; })) << "no prompt shown";
  answer({"key Escape"});
  ASSERT_TRUE(ulo_test::eventually([] { return prompts_shown() == 0; }));
  // The turned-down call has ended (its thread may still be on its way out).
  std::this_thread::sleep_for(500ms);
  auto again = ulo::platform::protect_secret("rt-2");
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(ulo_test::eventually([] { return prompts_shown() > 0; }, 1500ms)) << "asked again";
}

INSTANTIATE_TEST_SUITE_P(Start, KeyringPrompt, ::testing::Values(Start::NoKeyring, Start::LockedKeyring),
                         [](const auto& case_info) {
                           return case_info.param == Start::NoKeyring ? "NoKeyring" : "LockedKeyring";
                         });

}  // namespace
