#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/server_url.hpp"

using namespace ulo;

namespace {
// Sets TOLVEX_SERVER for one test and puts the old value back.
class ServerEnv : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* v = std::getenv("TOLVEX_SERVER")) old_ = v;
  }
  void TearDown() override {
    if (old_) ::setenv("TOLVEX_SERVER", old_->c_str(), 1);
    else ::unsetenv("TOLVEX_SERVER");
  }
  std::optional<std::string> old_;
};
}  // namespace

TEST_F(ServerEnv, BaseUrlRules) {
  ::unsetenv("TOLVEX_SERVER");
  EXPECT_EQ(server_ws_url(), std::string(kDefaultServer));
  EXPECT_EQ(server_base_url(), "https://" + std::string(kDefaultServer.substr(6)));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"wss://example.org", "https://example.org"},
      {"https://example.org", "https://example.org"},
      {"http://example.org/", "http://example.org/"},
      {"wss://example.org/base/ws://x", "https://example.org/base/http://x"},  // only the first of each
      {"ws://a/wss://b", "http://a/https://b"},                                // "wss://" is turned first
      {"wss://a/wss://b", "https://a/wss://b"},
      {" ws://a/ ", " http://a/ "},  // nothing is trimmed
      {"", ""},
  };
  for (const auto& [env, base] : cases) {
    ::setenv("TOLVEX_SERVER", env.c_str(), 1);
    EXPECT_EQ(server_base_url(), base) << env;  // read anew at every call
    EXPECT_EQ(server_ws_url(), env);
    EXPECT_EQ(http_form_of(env), base);
  }

  // Not valid UTF-8: the built-in default.
  ::setenv("TOLVEX_SERVER", "ws://\xff\xfe/", 1);
  EXPECT_EQ(server_ws_url(), std::string(kDefaultServer));
  EXPECT_EQ(server_base_url().rfind("https://", 0), 0u);
}
