#pragma once
// The settings files moved to the base module (lib/base/settings.hpp), below the core that writes
// the mode file; this header stays so that existing includes keep working.
#include "lib/base/settings.hpp"
