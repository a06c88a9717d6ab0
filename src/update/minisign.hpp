#pragma once
// Minisign signatures of update packages (libsodium underneath).
//
// Both texts come base64-encoded (standard alphabet, canonical padding) around a minisign file:
//   public key: a comment line, then base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key;
//   signature:  a comment line, base64 of the algorithm ("ED": over the BLAKE2b-512 digest of
//               the data, "Ed": over the data itself) + key id + 64-byte signature, the line
//               "trusted comment: ...", and base64 of the global signature over the signature
//               bytes followed by the trusted comment.
//
//   auto ok = verify_update_signature(package, release.signature, settings.pubkey);
//   if (!ok) log(ok.error());   // "The signature verification failed", ...
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace ulo_update {

// Strict base64 (standard alphabet, canonical padding, nothing else), with messages that say
// what is wrong: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." and "Invalid padding". Every byte is checked against
// the alphabet here (libsodium 1.0.18 takes some bytes >= 0x80 for digits).
ulo::Result<std::string> decode_base64_strict(std::string_view text);

struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" (prehashed) or "Ed" (legacy)
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
  bool prehashed() const { return algorithm[1] == 'D'; }
};

// The minisign files themselves (lines split at LF, a CR before it dropped).
ulo::Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
ulo::Result<MinisignSignature> parse_signature_file(std::string_view text);

// The configured or released texts: base64 of the file, which must be UTF-8.
ulo::Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
ulo::Result<MinisignSignature> decode_signature(std::string_view base64_text);

// Accepts the package (nothing) or refuses it with the first failing step's error; a faulty
// public key is reported before anything about the signature.
ulo::Result<void> verify_update_signature(std::string_view package, std::string_view signature_text,
                                          std::string_view public_key_text);

// The error texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kWrongKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

}  // namespace ulo_update
