/*
 * Checks an update package against a minisign signature and a public key, both given as base64 of
 * a whole minisign file. Each text goes through strict base64 decoding, a UTF-8 check and a line
 * parser that cuts the binary line into fixed fields. The key ids are then compared and two
 * Ed25519 signatures verified with the same key: one over the package or its digest, one over the
 * first signature and the trusted comment. The first failing step returns its error as a Result;
 * only a libsodium that cannot start throws.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo_update {
namespace {

using ulo::Error;
using ulo::Result;

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. When the lambda throws, the once_flag stays unset and the next call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The views point into `text`, which must outlive them. What follows the last LF counts as a line
// even when empty: "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A base64 line of a minisign file that must hold exactly `n` bytes.
Result<std::string> line_bytes(std::string_view line, std::size_t n) {
  auto bytes = decode_base64_strict(line);
  if (!bytes || bytes->size() != n) return Error(std::string(kInvalidEncoding));
  return bytes;
}

// Reads two bytes unchecked, so it must come after line_bytes has fixed the length.
bool supported_algorithm(const std::string& b) { return b[0] == 'E' && (b[1] == 'd' || b[1] == 'D'); }

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t from) {
  // There is no bounds check here; the lengths asked of line_bytes cover it: 2 + 8 + 32 = 42 for a
  // key, 2 + 8 + 64 = 74 for a signature.
  std::memcpy(out.data(), bytes.data() + from, N);
}

Result<std::string> utf8_file(std::string_view base64_text) {
  auto bytes = decode_base64_strict(base64_text);
  if (!bytes) return bytes.error();
  if (!ulo::enc::is_valid_utf8(*bytes))
    return Error(fmt::format(
        "could not decode `{}` into a UTF-8 string; it must be the contents of the signature file as a string",
        base64_text));
  return bytes;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    if (b64_value(c) < 0) return Error(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t symbols = i;
  // After the first "=" nothing but "=" may follow; otherwise the error names the offset of that
  // first "=".
  for (; i < text.size(); ++i)
    if (text[i] != '=') return Error(fmt::format("Invalid symbol {}, offset {}.", int('='), symbols));
  const std::size_t pad = text.size() - symbols;
  const std::size_t rem = symbols % 4;
  // A single left-over symbol carries 6 bits, too few for a byte, so no padding could make it
  // valid.
  if (rem == 1) return Error(fmt::format("Invalid input length: {}", symbols));
  if (pad != (4 - rem) % 4) return Error("Invalid padding");
  if (rem != 0) {
    auto last = static_cast<unsigned char>(text[symbols - 1]);
    // The bits of the last symbol that fill no byte must be zero, or several texts would decode to
    // the same bytes. "TQ==" passes (Q is 16, low four bits 0); "TR==" is refused (R is 17).
    int unused = b64_value(last) & (rem == 2 ? 0x0F : 0x03);
    if (unused != 0) return Error(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
  }
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < symbols; ++k) {
    // Old bits shift out at the top of `acc` without harm, as at most 12 low bits are still
    // needed. For "TW", 19 * 64 + 22 = 1238, and shifted right by 4 that gives 77, "M".
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(text[k])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return Error(std::string(kInvalidEncoding));
  auto bytes = line_bytes(lines[1], 42);
  if (!bytes) return bytes.error();
  if (!supported_algorithm(*bytes)) return Error(std::string(kUnsupportedAlgorithm));
  MinisignPublicKey k;
  copy_into(k.algorithm, *bytes, 0);
  copy_into(k.key_id, *bytes, 2);
  copy_into(k.key, *bytes, 10);
  return k;
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  constexpr std::string_view kPrefix = "trusted comment: ";
  auto lines = split_lines(text);
  if (lines.size() < 4) return Error(std::string(kInvalidEncoding));
  auto sig = line_bytes(lines[1], 74);
  if (!sig) return sig.error();
  if (!supported_algorithm(*sig)) return Error(std::string(kUnsupportedAlgorithm));
  if (!lines[2].starts_with(kPrefix)) return Error(std::string(kInvalidEncoding));
  auto global = line_bytes(lines[3], 64);
  if (!global) return global.error();
  MinisignSignature s;
  copy_into(s.algorithm, *sig, 0);
  copy_into(s.key_id, *sig, 2);
  copy_into(s.signature, *sig, 10);
  // Kept byte for byte, since the global signature covers exactly this text.
  s.trusted_comment = std::string(lines[2].substr(kPrefix.size()));
  copy_into(s.global_signature, *global, 0);
  return s;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64_text) {
  auto file = utf8_file(base64_text);
  if (!file) return file.error();
  return parse_public_key_file(*file);
}

Result<MinisignSignature> decode_signature(std::string_view base64_text) {
  auto file = utf8_file(base64_text);
  if (!file) return file.error();
  return parse_signature_file(*file);
}

Result<void> verify_update_signature(std::string_view package, std::string_view signature_text,
                                     std::string_view public_key_text) {
  ensure_sodium();
  auto key = decode_public_key(public_key_text);
  if (!key) return key.error();
  auto sig = decode_signature(signature_text);
  if (!sig) return sig.error();
  // The ids only tell which key was meant; the proof is in the two verifications below.
  if (sig->key_id != key->key_id) return Error(std::string(kWrongKey));

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* msg = reinterpret_cast<const unsigned char*>(package.data());
  std::size_t msg_len = package.size();
  if (sig->prehashed()) {
    crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
    // `digest` is declared outside this block because `msg` still points into it during the
    // verification.
    msg = digest.data();
    msg_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), msg, msg_len, key->key.data()) != 0)
    return Error(std::string(kVerificationFailed));

  // Binding the comment to the signature bytes stops a comment signed for one package from being
  // used with another.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->key.data()) != 0)
    return Error(std::string(kVerificationFailed));
  return {};
}

}  // namespace ulo_update
