// What a browser (or anything else on this machine) sends to the sign-in listener.
#include "common.hpp"
#include "oidc/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oidc = ulo_lib::oidc;
  auto line = oidc::first_line_of(ulo_fuzz::text_of(data, size));
  ULO_FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto r = oidc::parse_callback_request(line);
  if (r) {
    if (auto* c = std::get_if<oidc::CallbackCode>(&*r)) {
      // The answer page never carries the browser's text as a header.
      (void)oidc::browser_answer("https://tolvex.example.org/signed-in?x=" + c->state);
    }
  } else {
    (void)r.error().message();
  }
  return 0;
}
