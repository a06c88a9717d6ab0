#pragma once
// The payload writers moved to the base module with the rest of the page contract
// (lib/base/page_events.hpp); this header stays so that existing includes keep working.
#include "lib/base/payloads.hpp"
