// Start-up hook of the update loop: a check at start and every six hours.
#include "lib/shell/startup_hooks.hpp"
#include "lib/update/update.hpp"

namespace ulo_lib {

void fill_update_hooks(StartupHooks& h) {
  h.update_loop = [](App app, Flag busy, Flag restart_pending) {
    return update_loop(std::move(app), std::move(busy), std::move(restart_pending));
  };
}

}  // namespace ulo_lib
