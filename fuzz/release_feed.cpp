// The release feed's answer as the update check reads it, through to the update it offers. The
// first byte picks the whole answer or one of its texts (a version, a date).
#include "common.hpp"
#include "update/feed.hpp"

namespace {
const ulo_update::Updater& updater() {
  static const ulo_update::Updater u = [] {
    ulo_update::UpdaterSettings s;
    s.endpoints = {"http://127.0.0.1:1/releases/latest.json"};
    s.allow_http_loopback = true;
    s.pubkey = "unused here";
    auto made = ulo_update::make_updater(s);
    if (!made) std::abort();
    return *made;
  }();
  return u;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = ulo_update;
  if (size == 0) return 0;
  auto text = ulo_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto doc = ulo::json::parse(text);
      if (!doc) break;
      auto raw = doc->to_nlohmann();
      (void)ulo::json::dump(raw);
      auto rel = up::read_release_feed(*doc);
      if (!rel) break;
      auto current = up::parse_semver("0.4.45");
      ULO_FUZZ_CHECK(current.ok());
      auto u = up::available_update(*rel, raw, *current, updater(), "x86_64", "unknown");
      if (u && *u) ULO_FUZZ_CHECK(up::compare_versions(rel->version, *current) > 0);
      break;
    }
    case 1: {
      auto v = up::parse_semver(text);
      if (v) {
        // The canonical text reads back as the same version.
        auto again = up::parse_semver(v->text());
        ULO_FUZZ_CHECK(again && up::compare_versions(*again, *v) == 0 && again->text() == v->text());
      }
      break;
    }
    default:
      (void)up::parse_rfc3339(text);
      break;
  }
  return 0;
}
