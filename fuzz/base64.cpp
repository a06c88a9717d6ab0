// base64 in both alphabets: strict decoding agrees with the updater's own strict reader, and
// whatever decodes encodes back to the very same text (only the canonical form reads).
#include <string>

#include "common.hpp"
#include "runtime/encoding.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace enc = ulo::enc;
  auto text = ulo_fuzz::text_of(data, size);

  auto std_dec = enc::base64_decode(text);
  if (std_dec) ULO_FUZZ_CHECK(enc::base64_encode(*std_dec) == text);
  auto strict = ulo_update::decode_base64_strict(text);
  ULO_FUZZ_CHECK(std_dec.ok() == strict.ok());
  if (std_dec) ULO_FUZZ_CHECK(*std_dec == *strict);

  auto url_dec = enc::base64url_decode(text);
  if (url_dec) ULO_FUZZ_CHECK(enc::base64url_encode(*url_dec) == text);

  // Any bytes encode to text that decodes back to them.
  auto back = enc::base64_decode(enc::base64_encode(text));
  ULO_FUZZ_CHECK(back && *back == text);
  auto url_back = enc::base64url_decode(enc::base64url_encode(text));
  ULO_FUZZ_CHECK(url_back && *url_back == text);
  return 0;
}
