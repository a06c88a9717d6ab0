#pragma once
// Threads beyond what std::thread offers: a stack of a chosen size, a thread's name.
// Over the standard library only.
#include <cstddef>

namespace ulo::platform::raw {

// Runs `body(arg)` on a new thread with a stack of `stack_bytes` and waits for it to end. False
// when no such thread could be made; `body` did not run then.
bool run_on_own_stack(std::size_t stack_bytes, void (*body)(void*), void* arg);

// Names the calling thread as the system's tools show it (at most 15 bytes are kept).
void name_this_thread(const char* name);

}  // namespace ulo::platform::raw
