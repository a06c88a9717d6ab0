// Minisign files as the update check gets them: the configured public key and the released
// signature (both base64 around the file), the files themselves, and a whole verification.
#include <string>

#include "common.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = ulo_update;
  if (size == 0) return 0;
  auto text = ulo_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)up::decode_public_key(text);
      break;
    case 1:
      (void)up::decode_signature(text);
      break;
    case 2:
      (void)up::parse_public_key_file(text);
      break;
    case 3:
      (void)up::parse_signature_file(text);
      break;
    default: {
      // package NUL signature NUL key
      auto a = text.find('\0');
      if (a == std::string_view::npos) break;
      auto b = text.find('\0', a + 1);
      if (b == std::string_view::npos) break;
      auto r = up::verify_update_signature(text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1));
      if (!r) (void)r.error().message();
      break;
    }
  }
  return 0;
}
