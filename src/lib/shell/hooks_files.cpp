// Start-up hooks of uploads of dropped files and task files.
// Fill the members of StartupHooks that belong here; start-up uses its built-in default (or
// skips the step) for every member left unset.
#include "lib/shell/startup_hooks.hpp"

namespace ulo_lib {

void fill_files_hooks(StartupHooks& h) { (void)h; }

}  // namespace ulo_lib
