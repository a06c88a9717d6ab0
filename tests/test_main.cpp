#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/tls_roots.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Every report of a sanitizer (address, undefined behaviour, thread, leak) passes its summary
// line here. Undefined behaviour and data races do not stop the process, and the process ends
// with _Exit (below), which skips the sanitizers' own exit status: the count makes the binary
// fail instead.
std::atomic<int> g_sanitizer_reports{0};

// Names the test during which a report came, since the report itself names no test.
class ReportWatch : public ::testing::EmptyTestEventListener {
  int before_ = 0;
  void OnTestStart(const ::testing::TestInfo&) override { before_ = g_sanitizer_reports.load(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (int n = g_sanitizer_reports.load() - before_; n > 0)
      std::fprintf(stderr, "%d sanitizer report(s) during %s.%s\n", n, info.test_suite_name(), info.name());
  }
};

}  // namespace

// What the sanitizers report about the libraries of the system, not our code. Leaks: what
// fontconfig's caches and WebKit's JavaScript engine keep for the process's life once a window
// has been made, and what libdbus keeps of the bus connections of PulseAudio's client library
// and GTK's accessibility bridge (allocated inside those libraries, nothing of ours on the stack).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
// Thread checks only where our code is instrumented: the system's libraries (PulseAudio's free
// lists and I/O, GLib) synchronise in ways the checker cannot see from outside.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" ULO_SANITIZER_SUPPRESSIONS "/ubsan.supp";
}

// The sanitizers' runtime calls this (a weak hook) with each report's summary line.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  g_sanitizer_reports.fetch_add(1);
  std::fprintf(stderr, "%s\n", summary);
}

int main(int argc, char** argv) {
  // TLS as the program sets it up, whichever TLS user of a test comes first (the test servers too).
  ulo::platform::init_tls();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportWatch);
  // The tests' runtime has one owner, as the program's has. Tests leave tasks waiting on
  // purpose, so shutdown does not wait for them: it destroys them once its threads have ended.
  ulo::rt::Runtime runtime(ulo::rt::Runtime::Options{0, std::chrono::milliseconds(0)});
  int status = RUN_ALL_TESTS();
  runtime.shutdown();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that would run at exit, now.
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 1;
#endif
  if (int reports = g_sanitizer_reports.load(); reports > 0) {
    std::fprintf(stderr, "FAILED: %d sanitizer report(s)\n", reports);
    if (status == 0) status = 1;
  }
  // What the tests left behind may still be running on its threads: static destruction must not
  // pull the process's globals from under it once the verdict is written.
  std::fflush(nullptr);
  std::_Exit(status);
}
