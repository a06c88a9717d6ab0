/*
 * Checks text encodings, digests, random identifiers and URL handling against fixed values and
 * round trips. The decoders, the file digest and the URL parser return results that test false on
 * bad input, which the tables of bad values rely on. Strings holding a zero byte are built with an
 * explicit length, since a plain literal would end at that byte.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "runtime/ascii.hpp"
#include "runtime/encoding.hpp"

using namespace ulo;

TEST(Base64, StandardAndUrlSafeRoundTrip) {
  // One input byte gives two digits and two padding signs, two bytes give three digits and one.
  // The bytes FB FF BF split into the values 62, 63, 62, 63, the two digits in which the standard
  // and URL-safe alphabets differ.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\x01", 2), "AAE="},
  };
  for (const auto& [raw, b64] : vectors) {
    EXPECT_EQ(enc::base64_encode(raw), b64);
    auto back = enc::base64_decode(b64);
    ASSERT_TRUE(back) << b64;
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(enc::base64url_encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(enc::base64url_encode("f"), "Zg");
  EXPECT_EQ(*enc::base64url_decode("Zm8"), "fo");
  // A PKCE challenge: 32 bytes give 43 characters, no padding.
  EXPECT_EQ(enc::base64url_encode(std::string(32, 'x')).size(), 43u);
}

TEST(Base64, DecodingIsStrict) {
  // "Zh==" looks well formed, but a single byte uses only the top two bits of the second digit.
  // The other four have to be zero, as in "Zg==", or several texts would decode to the same byte.
  for (auto bad : {"Zg", "Zg=", "Zh==", "Zm9v=", "Zm9v\n", " Zm9v", "Zm 9v", "-_-_", "Zm9v====", "Z===", "@@@@"})
    EXPECT_FALSE(enc::base64_decode(bad)) << bad;
  EXPECT_EQ(enc::base64_decode("Zg").error().message(), "invalid base64");
  // The URL-safe reader refuses padding and the standard alphabet's own signs. "Z" alone carries
  // six bits, too few for a byte.
  for (auto bad : {"Zg==", "+/+/", "Zh", "Z"}) EXPECT_FALSE(enc::base64url_decode(bad)) << bad;
}

// libsodium 1.0.18 reads any byte at or above 0x80 as a digit; the readers must not.
TEST(Base64, BytesOutsideTheAlphabetAreRefused) {
  // The literal before AA is split because A is a hex digit and would be drawn into the \x80
  // escape. The last value ends in a zero byte where the padding belongs.
  for (std::string bad : {std::string("YW\xCEj"), std::string("YWJj\x80\x80==", 8), std::string("\xFF\xFF\xFF\xFF"),
                          std::string("Zm9v\xC2\x80"
                                      "AA"),
                          std::string("Zm8\0", 4)})
    EXPECT_FALSE(enc::base64_decode(bad)) << enc::hex(bad);
  for (std::string bad : {std::string("YW\xCEj"), std::string("Zm\xBF"), std::string("Zm8\x7F")})
    EXPECT_FALSE(enc::base64url_decode(bad)) << enc::hex(bad);
  EXPECT_EQ(*enc::base64_decode("YWJj"), "abc");
  EXPECT_EQ(*enc::base64url_decode("-_-_"), "\xfb\xff\xbf");
}

TEST(Sha256, KnownDigestsAndFiles) {
  EXPECT_EQ(enc::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(enc::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest is 32 bytes in the order of the hex text, so the first is ba and the last ad.
  auto raw = enc::sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);

  char dir[] = "/tmp/ulo-sha-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::filesystem::path file = std::filesystem::path(dir) / "big";
  std::string content(200000, 'a');  // more than one read buffer
  std::ofstream(file, std::ios::binary) << content;
  auto h = enc::sha256_file_hex(file);
  ASSERT_TRUE(h);
  // Hashing the file piece by piece has to agree with hashing the same text in one go, so no byte
  // may be lost or repeated between reads.
  EXPECT_EQ(*h, enc::sha256_hex(content));
  EXPECT_FALSE(enc::sha256_file_hex(std::filesystem::path(dir) / "missing"));
  std::filesystem::remove_all(dir);
}

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string u = enc::uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_TRUE(enc::is_uuid(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    // The variant takes the top two bits of this digit as 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F') << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
  // One digit short in the last group; the next value has the right length but an underscore where
  // the last dash belongs.
  EXPECT_FALSE(enc::is_uuid("1b4e28ba-2fa1-4d2b-883f-0016d3cca42"));
  EXPECT_FALSE(enc::is_uuid("1b4e28ba-2fa1-4d2b-883f_0016d3cca427"));
  EXPECT_EQ(enc::random_bytes(24).size(), 24u);
  EXPECT_NE(enc::random_bytes(16), enc::random_bytes(16));
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  // The signs @, [, ` and { sit directly before and after the two letter ranges in ASCII, so a
  // range that is off by one would change them.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"HTTPS://Example.COM:443", "https://example.com:443"},
      {"Alt+Shift+KeyZ", "alt+shift+keyz"},
      {"already lower 09 @[`{", "already lower 09 @[`{"},
      {"\xC3\x89t\xC3\xA9 \xC4\xB0", "\xC3\x89t\xC3\xA9 \xC4\xB0"},  // UTF-8 letters stay as they are
      {std::string("A\0B\xC0", 4), std::string("a\0b\xC0", 4)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(enc::ascii_lower(in), out) << in;
}

TEST(UrlEncoding, PercentAndForm) {
  // Letters, digits and - . _ ~ stay. A space becomes %20 and the plus sign %2B, unlike in the
  // form encoding below.
  EXPECT_EQ(enc::percent_encode("a b/\xC3\xBC~-._*+&="), "a%20b%2F%C3%BC~-._%2A%2B%26%3D");
  EXPECT_EQ(*enc::percent_decode("a%20b%2f%C3%BC+"), "a b/\xC3\xBC+");
  // Only with the second argument set does a plus decode to a space; the line above keeps it as a
  // plus.
  EXPECT_EQ(*enc::percent_decode("a+b", true), "a b");
  for (auto bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(enc::percent_decode(bad)) << bad;

  enc::Pairs pairs = {{"grant_type", "refresh_token"}, {"a b", "x&y=z"}, {"k", "\xC3\xBC*~"}, {"empty", ""}};
  std::string body = enc::form_encode(pairs);
  // Form encoding turns a space into +, keeps * and escapes ~, the reverse of percent_encode on
  // all three counts.
  EXPECT_EQ(body, "grant_type=refresh_token&a+b=x%26y%3Dz&k=%C3%BC*%7E&empty=");
  auto back = enc::form_decode(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pairs);
  auto q = enc::form_decode("code=abc&state=x%2By&&flag");
  ASSERT_TRUE(q);
  // The empty piece between the two & signs is skipped, and a name without = gets an empty value.
  // %2B stays a plus, so the plus signs have to become spaces before the escapes are decoded.
  EXPECT_EQ(*q, (enc::Pairs{{"code", "abc"}, {"state", "x+y"}, {"flag", ""}}));
  EXPECT_FALSE(enc::form_decode("a=%"));
}

TEST(UrlParse, PartsOfAbsoluteUrls) {
  // Scheme and host are lowered, while the path keeps its escapes undecoded.
  auto u = enc::parse_url("HTTPS://Example.COM:8443/p/a%20b?q=1&r=2#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p/a%20b");
  EXPECT_EQ(u->query, "q=1&r=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "https://example.com:8443");

  auto ws = enc::parse_url("ws://127.0.0.1:5000");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->host, "127.0.0.1");
  EXPECT_EQ(ws->path, "");
  EXPECT_FALSE(ws->query.has_value());
  EXPECT_FALSE(ws->fragment.has_value());

  auto v6 = enc::parse_url("http://[::1]:8080/x?");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // A bare ? gives a query that is present but empty, unlike the missing one above.
  EXPECT_EQ(v6->query, "");
  // The host is stored without brackets, so origin() has to put them back to keep the address
  // apart from the port.
  EXPECT_EQ(v6->origin(), "http://[::1]:8080");

  auto plain = enc::parse_url("wss://api.tolvex.app");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->port.has_value());
  // port stays empty when the URL names none; effective_port fills in the scheme's default.
  EXPECT_EQ(plain->effective_port(), 443);
  EXPECT_EQ(enc::parse_url("http://h/")->effective_port(), 80);

  // The refused values include a port above 65535, one that is not a number, and a URL without a
  // host.
  for (auto bad : {"", "not a url", "/relative/path", "mailto:someone@example.com", "http://h:99999/", "http://h:x/",
                   "http://exa mple.com/"})
    EXPECT_FALSE(enc::parse_url(bad)) << bad;
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(enc::parse_url("nope").error().message().rfind("invalid URL `nope`: ", 0), 0u);
}

TEST(UrlParse, AppendQuery) {
  // The first pair is joined with ?, with & after an existing query, or with nothing after a bare
  // ?. The query goes before the fragment, as anything after # would belong to the fragment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/loop", "http://h/loop?ver=0.1.0&os=linux+x"},
      {"http://h/loop?mode=normal", "http://h/loop?mode=normal&ver=0.1.0&os=linux+x"},
      {"http://h/loop?", "http://h/loop?ver=0.1.0&os=linux+x"},
      {"http://h/connect#live", "http://h/connect?ver=0.1.0&os=linux+x#live"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(enc::append_query(in, {{"ver", "0.1.0"}, {"os", "linux x"}}), out) << in;
  // Without pairs the URL comes back unchanged, with no lone ? at its end.
  EXPECT_EQ(enc::append_query("http://h/x", {}), "http://h/x");
}
