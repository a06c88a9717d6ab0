// A small program for the crash-report tests: installs the panic hook for the "last-panic" path
// it is given, then fails in the way its first argument names. It prints where it failed
// ("where", file, line and column, tab-separated) and "alive" when it ran on afterwards; the
// log's lines go to standard output too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "analytics/crash.hpp"
#include "runtime/async.hpp"
#include "runtime/panic.hpp"

namespace rt = ulo::rt;

namespace {

void tell(const std::source_location& where) {
  std::printf("where\t%s\t%u\t%u\n", where.file_name(), where.line(), where.column());
  std::fflush(stdout);
}

int alive() {
  // The runtime still runs tasks after the failure.
  auto h = rt::spawn([]() -> rt::Task<int> { co_return 7; });
  if (h.wait() != std::optional<int>(7)) return 3;
  std::printf("alive\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  ulo::analytics::install_panic_hook(argv[2]);

  if (mode == "task-panic") {
    std::source_location where;
    auto h = rt::spawn([&where]() -> rt::Task<void> {
      where = std::source_location::current();
      rt::panic("the secret message", where);
      co_return;
    });
    if (h.wait()) return 4;  // the task must have failed
    tell(where);
    return alive();
  }
  if (mode == "task-exception") {
    // Any other exception is placed where the failed task was spawned.
    auto where = std::source_location::current();
    auto h = rt::spawn(
        []() -> rt::Task<void> {
          throw std::runtime_error("x");
          co_return;
        },
        where);
    if (h.wait()) return 4;
    tell(where);
    return alive();
  }
  if (mode == "guarded-thread") {
    std::source_location where;
    std::thread t([&where] {
      rt::guarded([&where] {
        where = std::source_location::current();
        rt::panic("in a thread", where);
      });
    });
    t.join();
    tell(where);
    return alive();
  }
  if (mode == "thread") {
    // Nothing catches it: std::terminate, then the process ends with SIGABRT.
    std::thread t([] {
      auto where = std::source_location::current();
      tell(where);
      rt::panic("escaped", where);
    });
    t.join();
    return 5;
  }
  if (mode == "terminate") {
    std::terminate();
  }
  if (mode == "segv") {
    volatile int* p = nullptr;
    *p = 1;
    return 5;
  }
  if (mode == "abort") {
    std::abort();
  }
  return 2;
}
