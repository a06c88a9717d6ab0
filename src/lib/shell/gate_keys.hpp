#pragma once
// The gate keys moved to the base module (lib/base/gate_keys.hpp), below the main loop that
// applies them; this header stays so that existing includes keep working.
#include "lib/base/gate_keys.hpp"
