// A failed piece of work: reported to the panic hook at the right place, and logged under the
// module's target with the exception's message.
#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "support/log_lines.hpp"

namespace rt = ulo::rt;

namespace {

// Records what reaches the panic hook while it lives; the hook before it comes back after.
struct HookCalls {
  rt::PanicHook before = rt::take_panic_hook();
  std::vector<std::uint32_t> lines;
  HookCalls() {
    rt::set_panic_hook([this](const rt::PanicInfo& p) { lines.push_back(p.line); });
  }
  ~HookCalls() { rt::set_panic_hook(before); }
};

std::exception_ptr thrown(auto e) {
  try {
    throw e;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

TEST(WorkFailed, ReportsAtTheCatchAndLogsTheMessage) {
  struct Case {
    const char* name;
    std::exception_ptr e;
    const char* logged;
  } cases[] = {
      {"std exception", thrown(std::runtime_error("the device went away")), "capture thread failed: the device went away"},
      {"other", thrown(42), "capture thread failed"},
  };
  for (auto& c : cases) {
    HookCalls hook;
    ulo::log::Capture log;
    const auto here = std::source_location::current();
    rt::work_failed(ulo::log::kAudio, "capture thread", c.e);
    ASSERT_EQ(hook.lines.size(), 1u) << c.name;
    EXPECT_EQ(hook.lines[0], here.line() + 1) << c.name;  // the entry: where it was caught
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, ulo::log::Level::Error) << c.name;
    EXPECT_EQ(lines[0].target, ulo::log::kAudio) << c.name;
    EXPECT_EQ(lines[0].message, c.logged) << c.name;
  }
}

TEST(WorkFailed, APanicKeepsItsOwnPlace) {
  HookCalls hook;
  ulo::log::Capture log;
  std::exception_ptr e;
  std::uint32_t raised = 0;
  try {
    raised = std::source_location::current().line() + 1;
    rt::panic("the queue lost a message");
  } catch (...) {
    e = std::current_exception();
  }
  rt::work_failed(ulo::log::kCore, "audio sender", e);
  ASSERT_EQ(hook.lines.size(), 1u);
  EXPECT_EQ(hook.lines[0], raised);
  EXPECT_TRUE(ulo_test::has_line(log, "audio sender failed: the queue lost a message"));
}
