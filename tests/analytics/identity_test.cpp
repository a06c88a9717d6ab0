// The identity files across restarts: analytics_init's reading rule, the user id that counts
// only beside a stored refresh token, drop_stale_user_id, reset_identity, write_id_file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analytics/analytics.hpp"
#include "analytics/identity.hpp"
#include "lib/analytics/init.hpp"
#include "analytics/support.hpp"
#include "runtime/encoding.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace ulo_test {
namespace {

namespace an = ulo::analytics;
namespace rt = ulo::rt;

bool is_v4(const std::string& id) {
  if (!ulo::enc::is_uuid(id) || id[14] != '4') return false;
  if (std::string("89ab").find(id[19]) == std::string::npos) return false;
  for (char c : id)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

// Every start of the program, as analytics_init sees it; the panic hook it installs is put back
// afterwards so that starts of one test do not stack hooks.
std::shared_ptr<an::Analytics> start(const std::optional<fs::path>& dir) {
  FakeApp app(nullptr, dir);
  auto before = rt::take_panic_hook();
  rt::set_panic_hook(before);
  auto a = an::analytics_init(app, settings_for("http://127.0.0.1:9"));
  rt::set_panic_hook(before);
  return a;
}

TEST(Identity, TheInstallIdIsMadeOnceAndKeptAcrossRestarts) {
  TempApp t;
  auto first = start(t.dir);
  const std::string id = first->install_id();
  EXPECT_TRUE(is_v4(id)) << id;
  EXPECT_EQ(first->distinct_id(), id);
  EXPECT_EQ(t.read("install-id"), std::optional<std::string>(id));  // no line end
  auto second = start(t.dir);
  EXPECT_EQ(second->install_id(), id);
  EXPECT_EQ(second->distinct_id(), id);
}

TEST(Identity, TheStoredInstallIdIsReadByTheTrimmingRule) {
  struct Case {
    std::string stored;
    std::optional<std::string> used;  // none: a new id replaces it
  };
  const std::vector<Case> cases = {
      {"  0e4b2c1a-8f3d-4a6b-9c2e-1d5f7a9b3c4e\r\n", "0e4b2c1a-8f3d-4a6b-9c2e-1d5f7a9b3c4e"},
      {"not a uuid at all\n", "not a uuid at all"},
      {"\xC2\xA0"
       "abc"
       "\xE3\x80\x80",
       "abc"},  // Unicode white space counts too
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"\xFF\xFE"
       "abc",
       std::nullopt},  // not UTF-8
  };
  for (auto& c : cases) {
    TempApp t;
    t.write("install-id", c.stored);
    auto a = start(t.dir);
    if (c.used) {
      EXPECT_EQ(a->install_id(), *c.used);
      EXPECT_EQ(t.read("install-id"), std::optional<std::string>(c.stored)) << "the file is left as it was";
    } else {
      EXPECT_TRUE(is_v4(a->install_id())) << a->install_id();
      EXPECT_EQ(t.read("install-id"), std::optional<std::string>(a->install_id()));
    }
    EXPECT_EQ(a->distinct_id(), a->install_id());
  }
}

TEST(Identity, TheUserIdCountsOnlyBesideAStoredRefreshToken) {
  struct Case {
    std::optional<std::string> refresh_token;
    std::optional<std::string> user_id;
    bool signed_in_identity;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "300000000000000100", false},  // "user-id" alone is ignored and stays
      {"rt-1", std::nullopt, false},                // a token alone: anonymous until tokens come
      {"rt-1", "  300000000000000100\n", true},
      {"rt-1", " \n", false},
      {" \n", "300000000000000100", false},  // a blank token file holds no token
  };
  for (auto& c : cases) {
    TempApp t;
    if (c.refresh_token) t.write("refresh-token", *c.refresh_token);
    if (c.user_id) t.write("user-id", *c.user_id);
    auto a = start(t.dir);
    if (c.signed_in_identity) {
      EXPECT_EQ(a->distinct_id(), "300000000000000100");
    } else {
      EXPECT_EQ(a->distinct_id(), a->install_id());
    }
    EXPECT_EQ(t.read("user-id"), c.user_id) << "analytics_init never changes user-id";
  }
}

TEST(Identity, WithoutAnApplicationFolderTheIdsLiveInMemoryOnly) {
  auto a = start(std::nullopt);
  auto b = start(std::nullopt);
  EXPECT_TRUE(is_v4(a->install_id()));
  EXPECT_NE(a->install_id(), b->install_id());
  const std::string old = a->install_id();
  an::reset_identity(a, std::nullopt);
  EXPECT_TRUE(is_v4(a->install_id()));
  EXPECT_NE(a->install_id(), old);
  EXPECT_EQ(a->distinct_id(), a->install_id());
  EXPECT_FALSE(an::analytics_file(std::nullopt, "user-id"));
}

TEST(Identity, ResetIdentityMakesANewAnonymousIdentity) {
  TempApp t;
  t.write("refresh-token", "rt-1");
  t.write("user-id", "300000000000000100");
  auto a = start(t.dir);
  const std::string old_install = a->install_id();
  ASSERT_EQ(a->distinct_id(), "300000000000000100");
  an::reset_identity(a, t.dir);
  EXPECT_FALSE(t.exists("user-id"));
  const std::string id = a->install_id();
  EXPECT_TRUE(is_v4(id));
  EXPECT_NE(id, old_install);
  EXPECT_EQ(a->distinct_id(), id);
  EXPECT_EQ(t.read("install-id"), std::optional<std::string>(id));
  // The next start keeps it.
  EXPECT_EQ(start(t.dir)->install_id(), id);

  // Without a state nothing is touched.
  t.write("user-id", "x");
  an::reset_identity(nullptr, t.dir);
  EXPECT_TRUE(t.exists("user-id"));
}

TEST(Identity, DropStaleUserIdKeepsOnlyTheSameSubject) {
  struct Case {
    std::optional<std::string> stored;
    std::string subject;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"sub-1\n", "sub-1", true},                                 // the trimmed text counts
      {"sub-1", "sub-2", false},      {"Sub-1", "sub-1", false},  // letter case counts
      {"\xFF", "sub-1", false},                                   // not UTF-8
      {std::nullopt, "sub-1", false},
  };
  for (auto& c : cases) {
    TempApp t;
    fs::create_directories(t.dir);
    if (c.stored) t.write("user-id", *c.stored);
    ulo::log::Capture logged;
    an::drop_stale_user_id(t.dir, c.subject);
    EXPECT_EQ(t.exists("user-id"), c.kept) << c.subject;
    EXPECT_TRUE(logged.lines().empty());
  }
  an::drop_stale_user_id(std::nullopt, "sub-1");  // no folder: nothing
}

TEST(Identity, WriteIdFileMakesTheFoldersAndWarnsWhenItCannotWrite) {
  TempApp t;
  const fs::path deep = t.dir / "a" / "b" / "user-id";
  an::write_id_file(deep, "sub-1");
  std::ifstream in(deep, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "sub-1");

  // A plain file where the folder should be.
  t.write("blocker", "x");
  const fs::path blocked = t.dir / "blocker" / "install-id";
  ulo::log::Capture logged;
  an::write_id_file(blocked, "id");
  auto lines = logged.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ulo::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "ulo_lib::analytics");
  EXPECT_EQ(lines[0].message.rfind("keeping " + blocked.string() + ": ", 0), 0u) << lines[0].message;

  // new_install_id still gives an id when it cannot be stored.
  EXPECT_TRUE(is_v4(an::new_install_id(blocked)));
}

TEST(Identity, TrimWhiteSpaceTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a", "a"},
      {"a\xE2\x80\xA8", "a"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},             // a zero-width space is no white space
      {"\xC2\x85", ""},  // NEL
      // Invalid bytes at the end stop the trim and stay.
      {"a\xE2\x80\xA8\x80", "a\xE2\x80\xA8\x80"},
      {"\xF0\x9F\x98\x80\x80 ", "\xF0\x9F\x98\x80\x80"},
      {"a\x80\x80\x80\x80\x80\xE2\x80\xA8", "a\x80\x80\x80\x80\x80"},
      {"\x80 ", "\x80"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(an::trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace ulo_test
