#pragma once
// The C library's heap: how it takes memory from the system and gives it back.
// Over the standard library only; where the C library has no such settings, nothing happens.
#include <cstddef>

namespace ulo::platform::raw {

// Blocks of `own_pages_from` bytes and more get pages of their own, given back when freed; at most
// `heaps_at_most` heaps are kept for the threads.
void tune_heap(std::size_t own_pages_from, int heaps_at_most);
// Gives the heap's free pages back to the system.
void give_back_heap();

}  // namespace ulo::platform::raw
