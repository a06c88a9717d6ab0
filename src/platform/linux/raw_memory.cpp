#include "platform/raw/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ulo::platform::raw {

// Other C libraries keep their own rules: nothing to tune or trim there.
#if defined(__GLIBC__)
void tune_heap(std::size_t own_pages_from, int heaps_at_most) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_pages_from));
  mallopt(M_ARENA_MAX, heaps_at_most);
}
void give_back_heap() { malloc_trim(0); }
#else
void tune_heap(std::size_t, int) {}
void give_back_heap() {}
#endif

}  // namespace ulo::platform::raw
