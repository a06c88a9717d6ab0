// Start-up hooks of the seam context job and the typing thread (main-loop seams).
// Fill the members of StartupHooks that belong here; start-up uses its built-in default (or
// skips the step) for every member left unset.
#include "lib/shell/startup_hooks.hpp"

namespace ulo_lib {

void fill_seam_hooks(StartupHooks& h) { (void)h; }

}  // namespace ulo_lib
