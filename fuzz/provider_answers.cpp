// The identity provider's answers: the discovery document, the token answer and the claims of
// the tokens it hands out. The first byte picks the reader.
#include "common.hpp"
#include "oidc/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oidc = ulo_lib::oidc;
  if (size == 0) return 0;
  auto text = ulo_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto d = oidc::read_discovery(text);
      if (d) {
        (void)oidc::check_provider_address(d->token_endpoint);
        (void)oidc::authorize_url(d->authorization_endpoint, "id", "http://127.0.0.1:1/callback", "openid", "challenge",
                                  "state");
        if (d->end_session_endpoint)
          (void)oidc::end_session_url(*d->end_session_endpoint, "id", "https://x.example/done", std::nullopt);
      }
      break;
    }
    case 1: {
      auto t = oidc::read_token_response(text);
      if (t && t->id_token) (void)oidc::jwt_claim(*t->id_token, "sub");
      break;
    }
    default:
      (void)oidc::jwt_claim(text, "email");
      break;
  }
  return 0;
}
