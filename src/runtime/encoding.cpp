/*
 * Converts bytes to text and back, hashes, draws random bytes and takes URLs apart. The base64,
 * SHA-256 and random functions go through libsodium, so each path into it runs ensure_sodium
 * first; the once flag there is the only shared state. Encoders return plain strings, while
 * decoders and parsers return a Result and give up at the first bad character. The form functions
 * build on the percent-escape helpers, and append_query builds on form_encode.
 */
#include "runtime/encoding.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "runtime/ascii.hpp"

namespace ulo::enc {
namespace {

// sodium_init gives 1 when the library is already set up, so only a negative result is a failure.
// The failure leaves as an exception, not as a Result, and call_once then stays unset, so the next
// call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

std::string b64_encode(std::string_view bytes, int variant) {
  ensure_sodium();
  // The length from libsodium counts a terminating NUL: 3 bytes need 4 characters plus 1, so 5.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // Cuts the string at the NUL written by libsodium, which must not stay in the result.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Only the variant's own alphabet (and '=' where it pads): libsodium 1.0.18 reads every byte at
// or above 0x80 as a digit.
bool b64_alphabet_only(std::string_view text, int variant) {
  // The alphabets differ only in two characters, and '=' counts only for the padded variants.
  // Where '=' stands is not checked here; the decoder refuses a misplaced one.
  const bool url = variant == sodium_base64_VARIANT_URLSAFE || variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  const bool pads = variant == sodium_base64_VARIANT_ORIGINAL || variant == sodium_base64_VARIANT_URLSAFE;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (url ? (c == '-' || c == '_') : (c == '+' || c == '/')) || (pads && c == '=');
    if (!ok) return false;
  }
  return true;
}

Result<std::string> b64_decode(std::string_view text, int variant) {
  ensure_sodium();
  if (!b64_alphabet_only(text, variant)) return Error("invalid base64");
  // Room for the largest possible result: the division drops up to 3 characters, which carry at
  // most 2 bytes, and the 3 extra bytes cover them. For 7 unpadded characters this gives 6, and 5
  // are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No characters to ignore and no end pointer: anything outside the alphabet, missing or
  // superfluous padding, or non-zero leftover bits fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, variant) != 0)
    return Error("invalid base64");
  // The buffer was an upper bound; len is what was really decoded, 0 for empty text.
  out.resize(len);
  return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// Differs from unreserved in two characters: '*' stays as it is, and '~' is escaped.
bool form_safe(unsigned char c) { return std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends one key or value to out. "a b~" becomes "a+b%7E"; a literal '+' becomes "%2B", so
// form_decode can tell it from a space.
void form_part(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (form_safe(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
}

// Gives 0 to 15, or -1 for anything that is not a hex digit; callers must test for the negative
// value before using it.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, sodium_base64_VARIANT_ORIGINAL); }
Result<std::string> base64_decode(std::string_view text) { return b64_decode(text, sodium_base64_VARIANT_ORIGINAL); }
std::string base64url_encode(std::string_view bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
Result<std::string> base64url_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // The cast keeps bytes from 0x80 up from turning into negative table indexes where char is
    // signed.
    auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  ensure_sodium();
  // "e": the descriptor is close-on-exec, like every one of the program's.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!in) return Error(fmt::format("opening {} for reading", file.string()));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The file passes through a 64 KiB buffer, so memory use does not grow with its size.
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0)
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(n));
    // A short read means the end or an error. A file of exactly 65536 bytes takes a second read,
    // which gives 0.
    if (n < buf.size()) break;
  }
  // Must come before the digest is returned, or the hash of a partly read file would pass for that
  // of the whole.
  if (std::ferror(in.get())) return Error(fmt::format("reading {}", file.string()));
  unsigned char d[32];
  crypto_hash_sha256_final(&st, d);
  return hex(std::string_view(reinterpret_cast<const char*>(d), 32));
}

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string uuid_v4_bytes() {
  std::string b = random_bytes(16);
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8; the
  // rest stays random. 0xFF becomes 0x4F here and 0xBF in the next line.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return b;
}

std::string uuid_v4() {
  std::string h = hex(uuid_v4_bytes());
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The hyphen places that follow from those group sizes. The version and variant digits are not
    // looked at.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (hexval(t[i]) < 0) {
      return false;
    }
  }
  return true;
}

std::string percent_encode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails since 0 + 2 >= 2, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return Error("a broken percent escape");
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi < 0 || lo < 0) return Error("a broken percent escape");
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step moves past the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Works even after a pair with empty key and value, as each pair writes at least '='.
    if (!out.empty()) out += '&';
    form_part(out, k);
    out += '=';
    form_part(out, v);
  }
  return out;
}

Result<Pairs> form_decode(std::string_view text) {
  Pairs out;
  std::size_t i = 0;
  // Ends when i is one past the size. For "a=1&" the last round starts at i = 4, finds an empty
  // part and skips it. Splitting comes before decoding, so an escaped "%26" stays inside its
  // value.
  while (i <= text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view part = text.substr(i, amp - i);
    if (!part.empty()) {
      // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one, the whole part is the
      // key and the value stays empty. Repeated keys are kept.
      std::size_t eq = part.find('=');
      auto k = percent_decode(part.substr(0, eq), true);
      if (!k) return k.error();
      std::string v;
      if (eq != std::string_view::npos) {
        auto dv = percent_decode(part.substr(eq + 1), true);
        if (!dv) return dv.error();
        v = std::move(*dv);
      }
      out.emplace_back(std::move(*k), std::move(v));
    }
    i = amp + 1;
  }
  return out;
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

std::string Url::origin() const {
  std::string out = scheme + "://";
  // A colon in the host marks an IPv6 literal, stored without brackets: "::1" with port 8443 gives
  // "[::1]:8443".
  if (host.find(':') != std::string::npos) out += "[" + host + "]";
  else out += host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<Url> parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return Error(fmt::format("invalid URL `{}`: {}", text, r.error().message()));
  // The view points into the caller's text, so the parts are copied into out as strings.
  const boost::urls::url_view& u = *r;
  if (!u.has_authority() || u.encoded_host().empty()) return Error(fmt::format("invalid URL `{}`: no host", text));
  Url out;
  out.scheme = ascii_lower(u.scheme());
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      out.host = ascii_lower(u.encoded_host());
      break;
    default:
      out.host = std::string(u.encoded_host());
      break;
  }
  if (u.has_port()) {
    std::string_view p = u.port();
    if (p.empty() || p.size() > 5) return Error(fmt::format("invalid URL `{}`: invalid port", text));
    unsigned long n = std::stoul(std::string(p));
    if (n > 65535) return Error(fmt::format("invalid URL `{}`: invalid port", text));
    out.port = static_cast<std::uint16_t>(n);
  }
  out.path = std::string(u.encoded_path());
  // An empty query after a written '?' is kept as "", distinct from no query at all.
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

std::string append_query(std::string_view url, const Pairs& pairs) {
  if (pairs.empty()) return std::string(url);
  std::size_t hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string_view tail = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(head);
  if (head.find('?') == std::string_view::npos) out += '?';
  else if (!head.ends_with('?') && !head.ends_with('&')) out += '&';
  out += form_encode(pairs);
  out += tail;
  return out;
}

}  // namespace ulo::enc
