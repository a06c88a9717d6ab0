/*
 * Puts one handler on a fixed table of fatal signals and can later hand a signal on to the action
 * that was there before. on_fatal_signals has to run first, because it fills g_previous, which
 * pass_on_fatal_signal reads at the same index as the table.
 */
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "platform/raw/signals.hpp"

namespace ulo::platform::raw {
namespace {

constexpr std::array<FatalSignal, kFatalSignalCount> kFatalSignals{{{SIGSEGV, "SIGSEGV"},
                                                                    {SIGBUS, "SIGBUS"},
                                                                    {SIGFPE, "SIGFPE"},
                                                                    {SIGILL, "SIGILL"},
                                                                    {SIGABRT, "SIGABRT"},
                                                                    {SIGTRAP, "SIGTRAP"},
                                                                    {SIGSYS, "SIGSYS"}}};

// Everything the handler touches is made at installation.
struct sigaction g_previous[kFatalSignalCount] = {};
void (*g_handler)(int) = nullptr;

void on_fatal_signal(int sig, siginfo_t*, void*) {
  if (auto* h = g_handler) h(sig);
}

}  // namespace

FatalSignal fatal_signal(std::size_t i) { return kFatalSignals[i]; }

void on_fatal_signals(void (*handler)(int signal)) {
  // Set before the first sigaction, so a signal that arrives during the installation already finds
  // the handler.
  g_handler = handler;
  // After a stack overflow the normal stack has no room for a handler, so SA_ONSTACK runs it here.
  // The memory is static because the kernel keeps using it; sigaltstack covers the calling thread
  // only.
  static std::vector<char> alt(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kFatalSignals[i].number, &sa, &g_previous[i]);
  }
}

// The earlier action goes back in before the raise, which would otherwise lead to on_fatal_signal
// again. Called from within the handler, the raised signal stays blocked until the handler
// returns. A number outside the table does nothing.
void pass_on_fatal_signal(int signal) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i].number != signal) continue;
    ::sigaction(signal, &g_previous[i], nullptr);
    ::raise(signal);
    return;
  }
}

bool is_interrupt_signal(int signal) { return signal == SIGINT; }

}  // namespace ulo::platform::raw
