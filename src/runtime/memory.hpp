#pragma once
// The process's heap: large blocks go back to the system as soon as they are freed, and what a
// finished piece of work freed inside the heap can be handed back on request.
//
//   ulo::rt::tune_memory();        // once, first thing in the program
//   ulo::rt::give_back_memory();   // after a turn, after a large message
#include <cstddef>

namespace ulo::rt {

// Blocks of at least this size get pages of their own, unmapped when freed. glibc's default
// raises this bound to the size of each large block freed (up to 32 MB) and the heap's trim bound
// to twice that, so one large message left tens of MB in the heaps that nothing used again.
inline constexpr std::size_t kOwnPagesFrom = 1u << 20;

// At most this many heaps for all threads. glibc gives every thread that allocates a heap of its
// own (up to eight per core), and each keeps the partly used pages of its own; the program's
// threads allocate little, so they share.
inline constexpr int kHeapsAtMost = 2;

// Fixes the bounds above for the whole process (and with them glibc's trim bound at its default
// 128 kB). Call it once, before other threads start.
void tune_memory();

// Hands the free pages inside the heaps back to the system (malloc_trim). Takes a few ms on a
// large heap: call it where work that took much has ended, off the window's thread.
void give_back_memory();

// The same on the pool for blocking work.
void give_back_memory_soon();

}  // namespace ulo::rt
