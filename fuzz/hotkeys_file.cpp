// The user's hotkeys.json: what reads is resolved into keys, and its written form reads back the same.
#include <optional>
#include <string>

#include "common.hpp"
#include "hotkeys/hotkeys_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hk = ulo_lib::hotkeys;
  auto r = hk::parse_hotkeys_file(ulo_fuzz::text_of(data, size));
  auto* custom = std::get_if<hk::CustomKeyMap>(&r);
  if (!custom) return 0;
  auto again = hk::parse_hotkeys_file(hk::hotkeys_file_text(*custom));
  auto* back = std::get_if<hk::CustomKeyMap>(&again);
  // Written text that no longer reads as a CustomKeyMap leaves back null and fails here too.
  ULO_FUZZ_CHECK(back && *back == *custom);
  // Each environment lookup answers nothing, so the result depends on the input alone and a
  // failure can be replayed.
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto entries = hk::resolve_hotkeys(*custom, no_env);
  // The entry count must equal that of kActions, whatever the file sets.
  ULO_FUZZ_CHECK(entries.size() == hk::kActions.size());
  for (const auto& e : entries) (void)hk::chord_label(e.key);
  (void)hk::hotkey_rows_json(hk::hotkey_rows(entries, no_env));
  return 0;
}
