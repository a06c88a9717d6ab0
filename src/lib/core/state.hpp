#pragma once
// The managed state moved to the base module (lib/base/state.hpp), below the account code and the
// core alike; this header stays so that existing includes keep working.
#include "lib/base/state.hpp"
