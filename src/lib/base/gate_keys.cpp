#include "lib/base/gate_keys.hpp"

#include "runtime/log.hpp"

namespace ulo_lib {

void apply_gate_keys(GateKeys& keys, AppHandle& app) {
  // The flags are read under the lock: of two callers that changed them at the same moment, the
  // one that locks last sees both changes, so the keys always end as the flags say.
  std::lock_guard l(keys.registered_m);
  const bool want = keys.needs.load() && !keys.editing.load();
  if (keys.registered == want) return;
  keys.registered = want;
  ulo::log::info(ulo::log::kCore, "gate keys {}", want ? "on" : "off");
  for (const std::string* key : {&keys.yes_key, &keys.no_key}) {
    auto r = want ? app.register_shortcut(*key) : app.unregister_shortcut(*key);
    if (!r)
      ulo::log::warn(ulo::log::kCore, "{} the gate key {}: {}", want ? "registering" : "unregistering", *key,
                     r.error());
  }
}

}  // namespace ulo_lib
