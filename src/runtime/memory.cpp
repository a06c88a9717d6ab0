/*
 * Passes heap limits and trim requests to the platform layer, trimming inline or on the blocking
 * pool.
 */
#include "runtime/memory.hpp"

#include "platform/raw/memory.hpp"
#include "runtime/async.hpp"

namespace ulo::rt {

void tune_memory() { ulo::platform::raw::tune_heap(kOwnPagesFrom, kHeapsAtMost); }
void give_back_memory() { ulo::platform::raw::give_back_heap(); }

void give_back_memory_soon() {
  // Once the runtime has shut down, the job is dropped and nothing is trimmed.
  post_blocking([] { give_back_memory(); });
}

}  // namespace ulo::rt
