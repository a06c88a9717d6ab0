// Start-up hooks of round window placement, set_focusable and the cursor loop.
#include "lib/desktop/cursor.hpp"
#include "lib/shell/startup_hooks.hpp"

namespace ulo_lib {

void fill_windows_hooks(StartupHooks& h) {
  h.place_main_window = [](const App& app) { return place_main_window(app); };
  h.set_focusable = [](const App& app, bool on) { set_focusable(app, on); };
  h.track_cursor = [](App app) { return track_cursor(std::move(app)); };
}

}  // namespace ulo_lib
