#include "runtime/memory.hpp"

#include <malloc.h>

#include "runtime/async.hpp"

namespace ulo::rt {

void tune_memory() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)); }

void give_back_memory() { malloc_trim(0); }

void give_back_memory_soon() {
  post_blocking([] { give_back_memory(); });
}

}  // namespace ulo::rt
