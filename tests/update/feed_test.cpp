// The release feed's rules: versions and their order, dates, the answer's forms and values, the
// entry for this platform, the endpoint's variables and the https rule.
#include <gtest/gtest.h>

#include "update/feed.hpp"
#include "update/minisign.hpp"

namespace {

using namespace ulo_update;

// Turns a version literal into a SemVer for the tests below. A refused text throws, so a mistyped
// literal fails its test with the parser's message instead of reading the value of a failed
// result.
SemVer v(std::string_view s) {
  auto r = parse_semver(s);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

TEST(SemVerText, ParsesSemVer2AndRefusesTheRest) {
  // The first row with twenty digits is 2^64 - 1, the largest number a 64-bit part can hold; the
  // last row is one more and must be refused, not wrapped to 0. Leading zeros are refused in the
  // three numbers and in a numeric pre-release part ("01"), yet kept in the build part ("007").
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.4.45", true},
      {"1.2.0-beta.1", true},
      {"1.2.0+5", true},
      {"1.2.0-rc-1+build.007", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_semver(text).ok(), ok) << text;
  // The text must come back unchanged, zeros of the build part included.
  EXPECT_EQ(v("1.2.0-rc-1+build.007").text(), "1.2.0-rc-1+build.007");
  // Pre-release parts are split at dots only, so the hyphen in "rc-1" stays inside one part.
  EXPECT_EQ(v("1.2.0-rc-1+build.007").pre, (std::vector<std::string>{"rc-1"}));
}

// SemVer itself gives build metadata no rank; compare_versions uses it once the rest is equal.
// Numeric build parts go by value and then by their count of leading zeros, which gives +0, +00,
// +1, +01, +001, +2. Numbers come before letters, a shorter list before its extension, and upper
// case before lower.
TEST(SemVerOrder, PrecedenceThenBuildAsTieBreak) {
  // Each row: a < b.
  const std::vector<std::pair<std::string, std::string>> less = {
      {"1.1.9", "1.2.0"},
      {"1.2.0", "1.10.0"},
      {"1.2.0-beta.1", "1.2.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.2.0", "1.2.0+2"},
      {"1.2.0+0", "1.2.0+00"},
      {"1.2.0+00", "1.2.0+1"},
      {"1.2.0+1", "1.2.0+01"},
      {"1.2.0+01", "1.2.0+001"},
      {"1.2.0+001", "1.2.0+2"},
      {"1.2.0+9", "1.2.0+a"},
      {"1.2.0+a", "1.2.0+a.1"},
      {"1.2.0+A", "1.2.0+a"},
  };
  // Each pair is compared both ways round, since an order that holds in one direction only would
  // still pass half of these checks.
  for (const auto& [a, b] : less) {
    EXPECT_LT(compare_versions(v(a), v(b)), 0) << a << " < " << b;
    EXPECT_GT(compare_versions(v(b), v(a)), 0) << b << " > " << a;
  }
  // Zero is kept for versions that agree in every part, the build included.
  EXPECT_EQ(compare_versions(v("1.2.0+x.1"), v("1.2.0+x.1")), 0);
}

TEST(Rfc3339, DateTimesWithOffsetsOnly) {
  // An offset is required and needs its colon, so "+0100" is refused. The day is checked against
  // the real calendar: February 29 exists in 2024 but not in 2025.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-12-16T10:00:00Z", true},          {"2026-12-16t10:00:00z", true},   {"2026-12-16 10:00:00+01:00", true},
      {"2026-12-16_10:00:00.123-05:30", true}, {"2024-02-29T00:00:00Z", true},   {"2026-12-16", false},
      {"2026-12-16T10:00:00", false},          {"2025-02-29T00:00:00Z", false},  {"2026-13-01T00:00:00Z", false},
      {"2026-12-16T24:00:00Z", false},         {"2026-12-16T10:00Z", false},     {"2026-12-16T10:00:00+0100", false},
      {"2026-12-16T10:00:00Zx", false},        {"2026-12-16TT10:00:00Z", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_rfc3339(text).ok(), ok) << text;
  // The one character between date and time may take up to four bytes; a stray continuation
  // byte is skipped with the byte after it.
  const std::vector<std::pair<std::string, bool>> separators = {
      {"\xC2\xA0", true}, {"\xE2\x80\x83", true}, {"\xF0\x9F\x98\x80", true},
      {"\x80x", true},    {"\x80", false},        {"\xE2\x80", false},
  };
  // With "\x80" alone, the byte after it is the "1" of "10:00:00Z"; both are skipped and
  // "0:00:00Z" is left, which is no time. With "\x80x" the "x" is skipped instead and the time
  // stays whole. The cut-off "\xE2\x80" swallows the "1" in the same way.
  for (const auto& [sep, ok] : separators) {
    std::string text = "2026-12-16" + sep + "10:00:00Z";
    // Some of these texts are not valid UTF-8, so the failure message prints them through
    // PrintToString.
    EXPECT_EQ(parse_rfc3339(text).ok(), ok) << testing::PrintToString(text);
  }
  // One o'clock at +01:00 is midnight UTC, exactly one day after the epoch: 86400 seconds. The
  // offset is kept beside the instant in minutes, and not added to it.
  auto d = parse_rfc3339("1970-01-02T01:00:00+01:00");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->unix_seconds, 86400);
  EXPECT_EQ(d->offset_minutes, 60);
}

// A leap second is the second after :59: reading it as :59 would put two instants on one count and
// order a date before the one a second earlier.
TEST(Rfc3339, SecondSixtyIsTheNextMinutesFirstSecond) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;
    std::uint32_t nanos;
  };
  // The expected count for :60 is that of :59 plus one, so 1483228799 becomes 1483228800, the same
  // as the next midnight. The offset is taken off as for any other time: 15:59:60 at -08:00 and
  // 05:29:60 at +05:30 are both 23:59:60 UTC.
  const Case cases[] = {
      {"2016-12-31T23:59:59Z", 1483228799, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // the end of a year
      {"2017-01-01T00:00:00Z", 1483228800, 0},
      {"2015-06-30T23:59:60Z", 1435708800, 0},  // the end of a month
      {"2016-12-31t23:59:60z", 1483228800, 0},
      {"2016-12-31T23:59:60.250Z", 1483228800, 250000000},
      {"2016-12-31T15:59:60-08:00", 1483228800, 0},  // the same second seen from elsewhere
      {"2017-01-01T05:29:60+05:30", 1483228800, 0},
      {"2012-06-30 23:59:60+00:00", 1341100800, 0},
  };
  for (const auto& c : cases) {
    auto d = parse_rfc3339(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
    EXPECT_EQ(d->text, c.text) << "the text stays as given";
  }
  // Only second 60 has this special reading; 61, 99 and a minute of 60 stay errors. The message is
  // compared too, so that a refusal for some other reason does not pass.
  for (const char* refused : {"2016-12-31T23:59:61Z", "2016-12-31T23:59:99Z", "2016-12-31T23:60:00Z"}) {
    auto d = parse_rfc3339(refused);
    ASSERT_FALSE(d) << refused;
    EXPECT_EQ(d.error().message(), "the time is out of range") << refused;
  }
}

// Keeps two kinds of failure apart: text that is not JSON throws, as a mistake in the test, while
// JSON that breaks a feed rule comes back as an error for the test to examine.
ulo::Result<ReleaseFeed> read(std::string_view text) {
  auto doc = ulo::json::parse(text);
  if (!doc) throw std::runtime_error(doc.error().message());
  return read_release_feed(*doc);
}

struct FeedCase {
  std::string name;
  std::string body;
  std::string error;  // empty: valid; else a text the error starts with
};

// Runs each body through read() and compares the outcome. `name` stands in for `version`, which is
// why giving both counts as a duplicate. Values are checked even where this platform would not use
// them: a bad `url` beside `platforms`, or an incomplete entry for another platform, fails the
// whole answer.
TEST(ReleaseFeedAnswer, EveryPresentValueMustBeValid) {
  // A complete platform entry, pasted into the bodies that need one; the table's strings close the
  // braces around it.
  const std::string entry = R"({"url":"https://r.example/p.tar.gz","signature":"c2ln"})";
  const std::vector<FeedCase> cases = {
      {"platform form", R"({"version":"1.2.0","platforms":{"linux-x86_64":)" + entry + "}}", ""},
      {"flat form", R"({"version":"1.2.0","url":"https://r.example/p","signature":"s"})", ""},
      {"name for version", R"({"name":"v1.2.0","url":"https://r.example/p","signature":"s"})", ""},
      {"null platforms is flat", R"({"version":"1.2.0","platforms":null,"url":"https://r.example/p","signature":"s"})",
       ""},
      {"unknown keys", R"({"version":"1.2.0","url":"https://r.example/p","signature":"s","extra":{"a":[1]}})", ""},
      {"notes and date", R"({"version":"1.2.0","notes":"n","pub_date":"2026-12-16T10:00:00Z","platforms":{}})", ""},
      {"null notes and date", R"({"version":"1.2.0","notes":null,"pub_date":null,"platforms":{}})", ""},
      {"both version and name", R"({"version":"1.2.0","name":"1.2.0","platforms":{}})", "duplicate field `version`"},
      {"no version", R"({"platforms":{}})", "missing field `version`"},
      {"version not text", R"({"version":120,"platforms":{}})", "invalid type: integer `120`"},
      {"upper-case V", R"({"version":"V1.2.0","platforms":{}})", "invalid semver"},
      {"bad version", R"({"version":"1.2","platforms":{}})", "invalid semver"},
      {"date alone", R"({"version":"1.2.0","pub_date":"2026-12-16","platforms":{}})", "invalid value for `pub_date`: "},
      {"notes not text", R"({"version":"1.2.0","notes":5,"platforms":{}})", "invalid type: integer `5`"},
      {"flat without url", R"({"version":"1.2.0"})", "the `url` field was not set on the updater response"},
      {"flat without signature", R"({"version":"1.2.0","url":"https://r.example/p"})",
       "the `signature` field was not set on the updater response"},
      {"bad url beside platforms", R"({"version":"1.2.0","url":"not a url","platforms":{}})", "invalid URL"},
      {"entry without signature elsewhere",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":)" + entry +
           R"(,"linux-aarch64":{"url":"https://r.example/a"}}})",
       "missing field `signature`"},
      {"entry with bad url", R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"/p","signature":"s"}}})",
       "invalid URL"},
      {"platforms not an object", R"({"version":"1.2.0","platforms":[]})", "invalid type: sequence"},
      {"a string", R"("1.2.0")", "invalid type: string"},
      {"null", "null", "invalid type: null"},
      {"a number", "12", "invalid type: integer"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, as the bodies alone are hard to tell apart.
    SCOPED_TRACE(c.name);
    auto r = read(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // The error may only be read from a failed result, so a wrongly accepted body ends the test
      // here.
      ASSERT_FALSE(r);
      // Only the start is compared, because the rest of a message can carry details of the parser
      // or of the value.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  // The feed reader drops more than one leading "v" before parse_semver, which itself refuses
  // "v1.2.3". An upper-case "V" is not dropped, as the table shows.
  auto vv = read(R"({"version":"vv1.2.0","platforms":{}})");
  ASSERT_TRUE(vv);
  EXPECT_EQ(vv->version.text(), "1.2.0");
}

TEST(PlatformEntryChoice, KeysInOrderAndTheNoEntryText) {
  // The order is the order of preference: the key with the bundle type first, then the plain one
  // as fallback. An "unknown" bundle adds no key of its own.
  EXPECT_EQ(target_keys("linux", "x86_64", "deb"), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(target_keys("linux", "x86_64", "unknown"), (std::vector<std::string>{"linux-x86_64"}));

  // Reads a body and selects its entry for linux and x86_64 with the given bundle type. A body
  // that fails to read throws, so an error returned from here comes from the selection.
  auto pick = [](std::string body, std::string bundle) {
    auto r = read(body);
    if (!r) throw std::runtime_error(r.error().message());
    return select_platform_entry(*r, target_keys("linux", "x86_64", bundle));
  };
  // The plain key stands first in the body, so getting the deb address below shows that the order
  // of target_keys decides and not the order in the answer.
  const std::string both =
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/short","signature":"s"},)"
      R"("linux-x86_64-deb":{"url":"https://h/deb","signature":"s"}}})";
  EXPECT_EQ(pick(both, "deb")->url, "https://h/deb");
  EXPECT_EQ(pick(both, "unknown")->url, "https://h/short");
  // There is no rpm entry here, so the search goes on to "linux-x86_64".
  EXPECT_EQ(
      pick(R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/short","signature":"s"}}})", "rpm")->url,
      "https://h/short");
  // The flat form has one address for every platform and is taken whatever the keys are.
  EXPECT_EQ(pick(R"({"version":"1.0.0","url":"https://h/flat","signature":"s"})", "deb")->url, "https://h/flat");
  auto none = pick(R"({"version":"1.0.0","platforms":{"linux-aarch64":{"url":"https://h/a","signature":"s"}}})", "deb");
  ASSERT_FALSE(none);
  // The message lists the keys in the order they were tried, quoted as in a JSON array.
  EXPECT_EQ(none.error().message(),
            "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
  // An empty `platforms` object is still the platform form. It gives an error and does not fall
  // back to the flat fields.
  EXPECT_FALSE(pick(R"({"version":"1.0.0","platforms":{}})", "unknown"));
}

// available_update answers on two levels: the outer result says whether the feed could be used,
// the inner value whether there is something newer. The checks below need both levels to stay
// distinct.
TEST(AvailableUpdateRule, NewerOnlyButTheEntryIsRequiredEitherWay) {
  UpdaterSettings s;
  s.endpoints = {"https://r.example/releases/latest.json"};
  s.pubkey = "k";
  auto up = make_updater(s);
  ASSERT_TRUE(up);
  // Builds a release with or without an entry for linux-x86_64, so that version and entry can be
  // varied separately.
  auto release = [](std::string version, bool entry) {
    auto r = read(entry ? R"({"version":")" + version +
                              R"(","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})"
                        : R"({"version":")" + version + R"(","platforms":{}})");
    return *r;
  };
  auto newer =
      available_update(release("v1.2.0", true), nlohmann::json{{"k", 1}}, v("1.1.9"), *up, "x86_64", "unknown");
  ASSERT_TRUE(newer);
  // The outer result was checked above; this looks at the inner value, which the lines below read.
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "1.2.0");
  EXPECT_EQ((*newer)->current_version, "1.1.9");
  EXPECT_EQ((*newer)->target, "linux");
  EXPECT_EQ((*newer)->download_url, "https://h/p");
  // The JSON is handed through as given: this object has nothing in common with the release, so it
  // cannot have been rebuilt from it.
  EXPECT_EQ((*newer)->raw_json, (nlohmann::json{{"k", 1}}));

  // An equal version, a pre-release of the running version and an older one all succeed with
  // nothing to offer.
  for (auto [feed, running] : std::vector<std::pair<std::string, std::string>>{
           {"1.2.0", "1.2.0"}, {"1.2.0-beta.1", "1.2.0"}, {"1.1.0", "1.2.0"}}) {
    auto r = available_update(release(feed, true), {}, v(running), *up, "x86_64", "unknown");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << feed << " vs " << running;
  }
  // The build part counts here as well: 1.2.0+2 is newer than a running 1.2.0.
  EXPECT_TRUE(*available_update(release("1.2.0+2", true), {}, v("1.2.0"), *up, "x86_64", "unknown"));
  // The version is older, yet the answer is an error and not "nothing newer", because the missing
  // entry is noticed either way.
  EXPECT_FALSE(available_update(release("1.0.0", false), {}, v("1.2.0"), *up, "x86_64", "unknown"));
}

TEST(EndpointAddress, VariablesInBothFormsAndTheVersionEncoding) {
  EXPECT_EQ(endpoint_address("https://r.example/releases/latest.json", "0.4.45", "linux", "x86_64", "unknown"),
            "https://r.example/releases/latest.json");
  // The same variables with their braces percent-encoded, %7B for "{" and %7D for "}", as an
  // address has them after a URL parser has normalised it.
  EXPECT_EQ(endpoint_address("https://r.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
                             "0.4.45", "linux", "x86_64", "deb"),
            "https://r.example/linux/x86_64/0.4.45");
  // The "+" of a build part is written %2B in the path and the query alike; in a query a bare "+"
  // is commonly read as a space.
  EXPECT_EQ(endpoint_address(
                "https://r.example/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}&v={{current_version}}",
                "1.2.0+5", "linux", "x86_64", "unknown"),
            "https://r.example/linux/x86_64/1.2.0%2B5?b=unknown&v=1.2.0%2B5");
  EXPECT_EQ(encode_version_for_url("1.2.0-beta.1"), "1.2.0-beta.1");
  // Encoding goes byte by byte, so a two-byte character gives two escapes, C3 and A9. The length
  // of 6 counts bytes, not characters.
  EXPECT_EQ(encode_version_for_url(std::string("a\x01\x7f\xc3\xa9+", 6)), "a%01%7F%C3%A9%2B");
}

TEST(UpdaterSettingsRule, HttpsOnlyUnlessLoopbackHttpIsAllowedByCode) {
  // Makes an updater from the given endpoints and loopback flag, with all else fixed, so that only
  // those two can decide the outcome.
  auto make = [](std::vector<std::string> endpoints, bool loopback) {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = "k";
    s.allow_http_loopback = loopback;
    return make_updater(s);
  };
  EXPECT_TRUE(make({"https://r.example/releases/latest.json"}, false));
  EXPECT_FALSE(make({}, false));
  EXPECT_FALSE(make({"http://r.example/releases/latest.json"}, false));
  // A loopback address alone is not enough; without the flag, plain http is refused there too.
  EXPECT_FALSE(make({"http://127.0.0.1:8082/releases/latest.json"}, false));
  EXPECT_TRUE(make({"http://127.0.0.1:8082/releases/latest.json"}, true));
  EXPECT_TRUE(make({"http://localhost:8082/x"}, true));
  // The flag opens http for loopback hosts only. Another host stays refused, and so does another
  // scheme on a loopback host.
  EXPECT_FALSE(make({"http://r.example/releases/latest.json"}, true));
  EXPECT_FALSE(make({"ftp://127.0.0.1/x"}, true));
  EXPECT_FALSE(make({"not a url"}, true));
}

// Checks the settings that ship in the program, so that a damaged key or address shows here and
// not at the first update check.
TEST(BuiltInSettings, OneEndpointAndAWellFormedKey) {
  auto s = built_in_updater_settings();
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].ends_with("/releases/latest.json"));
  // minisign writes the key id without leading zeros, so the text's length varies with the key.
  auto key = decode_public_key(s.pubkey);
  ASSERT_TRUE(key) << key.error().chain();
  // A minisign public key starts with the two letters "Ed", naming its signature algorithm.
  EXPECT_EQ(key->algorithm[0], 'E');
  EXPECT_EQ(key->algorithm[1], 'd');
  EXPECT_TRUE(make_updater(s));
  // This test program carries no bundle type, so target_keys would give it the plain platform key
  // alone.
  EXPECT_EQ(bundle_type_text(current_bundle_type()), "unknown");
}

}  // namespace
