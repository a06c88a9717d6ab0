// The server's answer to a workspace upload.
#include "common.hpp"
#include "upload/answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = ulo_lib::parse_upload_answer(ulo_fuzz::text_of(data, size));
  if (!a) (void)a.error().message();
  return 0;
}
