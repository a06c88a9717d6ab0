// The hooks, filled once by every module's own fill function.
#include "lib/shell/startup_hooks.hpp"

namespace ulo_lib {

const StartupHooks& startup_hooks() {
  static const StartupHooks hooks = [] {
    StartupHooks h;
    fill_analytics_hooks(h);
    fill_windows_hooks(h);
    fill_hotkeys_hooks(h);
    fill_update_hooks(h);
    fill_files_hooks(h);
    fill_seam_hooks(h);
    return h;
  }();
  return hooks;
}

}  // namespace ulo_lib
