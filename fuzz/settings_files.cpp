// The small settings files ("ulo-size", "compact", "microphone", "mode"), whole-file bytes as read.
#include <string>

#include "common.hpp"
#include "shell_model/settings_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = ulo_lib::settings_files;
  auto text = sf::setting_text_of_bytes(std::string(ulo_fuzz::text_of(data, size)));
  if (text) {
    auto n = sf::parse_ulo_size(*text);
    // parse_ulo_size has no failure result, so even text that is no number must give a size within
    // the limits.
    ULO_FUZZ_CHECK(n >= sf::kMinUloSize && n <= sf::kMaxUloSize);
    ULO_FUZZ_CHECK(sf::parse_ulo_size(sf::ulo_size_text(n)) == n);
    auto t = sf::trim_setting_text(*text);
    ULO_FUZZ_CHECK(t.size() <= text->size());
    auto mic = sf::read_microphone(text);
    // A blank file must not yield an empty name: the result is either absent or has text.
    ULO_FUZZ_CHECK(!mic || !mic->empty());
  }
  (void)sf::read_compact(text);
  (void)sf::read_mode_is_dictate(text);
  return 0;
}
