#include "runtime/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "runtime/async.hpp"

namespace ulo::rt {

// Other C libraries keep their own rules: nothing to tune or trim there.
#if defined(__GLIBC__)
void tune_memory() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
  mallopt(M_ARENA_MAX, kHeapsAtMost);
}
void give_back_memory() { malloc_trim(0); }
#else
void tune_memory() {}
void give_back_memory() {}
#endif

void give_back_memory_soon() {
  post_blocking([] { give_back_memory(); });
}

}  // namespace ulo::rt
