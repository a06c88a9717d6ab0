#pragma once
// Signals: the fatal ones that a crash report catches, and telling the stop signals apart.
// Over the standard library only.
#include <cstddef>

namespace ulo::platform::raw {

// A fault, a bus error, an arithmetic fault, an illegal instruction, an abort, a trap and a bad
// system call.
inline constexpr std::size_t kFatalSignalCount = 7;
struct FatalSignal {
  int number;
  const char* name;  // "SIGSEGV", ...
};
// The `i`th of them, i below kFatalSignalCount. Async-signal-safe.
FatalSignal fatal_signal(std::size_t i);

// Makes `handler` take every fatal signal, on an alternate stack for the calling thread (so that
// a stack overflow on it still reaches the handler), keeping what handled each one before.
void on_fatal_signals(void (*handler)(int signal));
// From the handler: gives `signal` back to what handled it before; raised again, it arrives as
// soon as the handler returns. Async-signal-safe.
void pass_on_fatal_signal(int signal);

// Whether `signal` is the interrupt from the terminal (Ctrl+C).
bool is_interrupt_signal(int signal);

}  // namespace ulo::platform::raw
