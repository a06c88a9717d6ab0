// The build settings of the updater (src/update/CMakeLists.txt).
#include "update/feed.hpp"

namespace ulo_update {

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings s;
  s.endpoints = {ULO_UPDATE_FEED_URL};
  s.pubkey = ULO_UPDATE_PUBKEY_TEXT;
  s.allow_http_loopback = ULO_UPDATE_LOOPBACK != 0;
  return s;
}

}  // namespace ulo_update
