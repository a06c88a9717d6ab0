#pragma once
// Panics: faults that the code meeting them cannot recover from. Every panic reaches one
// process-wide hook, on the thread that panicked, with the source location that raised it and a
// message; the program survives a panic when the work that failed was only a task, a blocking
// job or a guarded entry, and ends when it reaches std::terminate.
//
//   ulo::rt::panic("the queue lost a message");     // throws rt::Panic at this line and column
//
// What reaches the hook:
//   - an rt::Panic (thrown by `panic`) that a task, a blocking job or a `guarded` entry catches:
//     the location of the `panic` call;
//   - any other exception caught there: the location of the entry (the `spawn` or
//     `spawn_blocking` call, or the `guarded` call of a thread body or C callback);
//   - an exception that reaches std::terminate (a thread body left unguarded, a noexcept
//     function): the Panic's location, or "std::terminate" with line and column 0.
// Fatal signals never run the hook (nothing in it is async-signal-safe); the crash report
// installs its own signal handler beside it, which skips a process whose terminate already
// reported (`fatal_panic_reported`).
//
// Hooks are replaced as in Rust: `take_panic_hook` gives the current one (the default writes
// "panic at {file}:{line}:{column}: {message}" to standard error), `set_panic_hook` installs a
// new one, which usually keeps and calls the one it replaced.
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ulo::rt {

struct PanicInfo {
  std::string_view file;  // the source file's path as compiled in
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string_view message;  // for the default report; the crash report does not store it
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in place now; the default hook takes its place.
PanicHook take_panic_hook();
// Installs `hook` as the process-wide hook (an empty one restores the default). The first call
// also routes std::terminate through the hook.
void set_panic_hook(PanicHook hook);
// Runs the current hook on this thread. An exception thrown by a hook is swallowed.
void report_panic(const PanicInfo& info) noexcept;

// The exception that `panic` throws: its message and where it was raised.
class Panic : public std::runtime_error {
public:
  Panic(std::string message, std::source_location where);
  const std::source_location& where() const { return where_; }

private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Reports an exception that an entry caught: a Panic at its own location, anything else at
// `entry`. Never throws.
void report_exception(std::exception_ptr e, std::source_location entry = std::source_location::current()) noexcept;

// What every catching entry does: reports the exception as a panic, then logs "{what} ended
// with an exception: {}" at the error level.
void entry_failed(const char* what, std::exception_ptr e, std::source_location entry) noexcept;
// The same for work whose failure has a line of its own: reports the exception as a panic, then
// logs "{what} failed: {message}" ("{what} failed" for one that is no std::exception) at the error
// level under the module's `target`.
void work_failed(std::string_view target, std::string_view what, std::exception_ptr e,
                 std::source_location entry = std::source_location::current()) noexcept;

// Runs `f` for a thread body or a C callback: an exception is reported as a panic, logged and
// swallowed, so only that work ends.
template <class F>
void guarded(F&& f, std::source_location entry = std::source_location::current()) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    entry_failed("entry", std::current_exception(), entry);
  }
}

// True once std::terminate has reported a panic in this process (async-signal-safe to read).
bool fatal_panic_reported() noexcept;

}  // namespace ulo::rt
