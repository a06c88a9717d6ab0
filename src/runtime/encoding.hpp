#pragma once
// Byte encodings and small identifiers: base64 (standard with padding, URL-safe without),
// hex, SHA-256, random bytes and version-4 UUIDs from the system's random source, percent- and
// form-encoding, and URL parsing (Boost.URL underneath, kept out of this header).
//
//   enc::base64_encode("\x01\x02\x03")        == "AQID"
//   enc::base64_decode("AQ==")                // Result<std::string>: strict (padding required,
//                                             // canonical trailing bits, no white space)
//   enc::base64url_encode(verifier_hash)      // PKCE challenge: '-' '_' and no '='
//   enc::sha256_hex("abc")                    == "ba7816bf..."
//   enc::uuid_v4()                            == "1b4e28ba-2fa1-4d2b-883f-0016d3cca427"-like
//   enc::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", t}})
//   auto u = enc::parse_url("https://h:8443/p?q=1#f");   // Result<Url>
//   enc::append_query("http://127.0.0.1:5/loop?mode=x", {{"ver", "0.1.0"}})
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/utf8.hpp"

namespace ulo::enc {

// base64 with the standard alphabet ('+', '/') and '=' padding.
std::string base64_encode(std::string_view bytes);
// Strict: padding required, canonical form only, nothing outside the alphabet. Error text
// "invalid base64".
Result<std::string> base64_decode(std::string_view text);
// base64 with the URL-safe alphabet ('-', '_') and no padding.
std::string base64url_encode(std::string_view bytes);
// Strict: no padding accepted, canonical form only.
Result<std::string> base64url_decode(std::string_view text);

// Lower-case hex of the bytes.
std::string hex(std::string_view bytes);

// SHA-256 of the bytes: raw 32 bytes, or lower-case hex.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's content, lower-case hex.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// `n` bytes from the system's random source.
std::string random_bytes(std::size_t n);
// A version-4 UUID's 16 bytes in their standard order, from the system's random source.
std::string uuid_v4_bytes();
// A version-4 UUID from the system's random source: hyphenated lower-case text.
std::string uuid_v4();
// True for a hyphenated UUID text (any version, either case).
bool is_uuid(std::string_view text);

// Percent-encodes one URL component: A-Z a-z 0-9 '-' '.' '_' '~' stay, every other byte is
// %XX (upper-case hex).
std::string percent_encode(std::string_view component);
// Decodes %XX escapes (and '+' as space when `plus_is_space`); a broken escape fails.
Result<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded: pairs in order, "k=v&k2=v2", space as '+', every byte
// outside A-Z a-z 0-9 '*' '-' '.' '_' percent-encoded.
std::string form_encode(const Pairs& pairs);
// The pairs of a form body or a URL query (without '?'), in order; '+' reads as space.
Result<Pairs> form_decode(std::string_view text);

// A parsed absolute URL. Texts are as written (not percent-decoded), except `host`, which is
// lower-case for registered names and without brackets for IPv6 literals.
struct Url {
  std::string scheme;  // lower case, without ':'
  std::string host;
  std::optional<std::uint16_t> port;    // when written
  std::string path;                     // "" or starting with '/'
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  // The port written, else 443 for https/wss, 80 for http/ws; none otherwise.
  std::optional<std::uint16_t> effective_port() const;
  // "scheme://host[:port]" (IPv6 hosts in brackets).
  std::string origin() const;
};
// Parses an absolute URL (scheme and host required). Error: "invalid URL `{}`: {}".
Result<Url> parse_url(std::string_view text);
// Appends the pairs (form-encoded) to the URL's query, before any fragment: '?' when it has no
// query yet, '&' otherwise. Text that is not a URL gets the pairs appended as they are.
std::string append_query(std::string_view url, const Pairs& pairs);

}  // namespace ulo::enc
