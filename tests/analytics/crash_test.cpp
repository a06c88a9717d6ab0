// The crash report: what a failing program leaves in "last-panic" (a child program per case),
// and what the next start does with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analytics/analytics.hpp"
#include "analytics/crash.hpp"
#include "analytics/support.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "support/test_server.hpp"

// POSIX leaves declaring this to the program. It points at an array of "NAME=value" strings that
// ends with a null pointer.
extern char** environ;

namespace ulo_test {
namespace {

namespace an = ulo::analytics;
namespace rt = ulo::rt;
using namespace std::chrono_literals;

// The report text, written out here by hand.
std::string report_for(const std::string& loc) {
  // The members are written in sorted order, so reports can be compared byte for byte. `loc` goes
  // in twice as it is, so it must need no JSON escaping.
  return R"({"$exception_level":"fatal","$exception_list":[{"mechanism":{"handled":false,"synthetic":false},"type":"panic","value":"panic at )" +
         loc + R"("}],"location":")" + loc + R"("})";
}

// What run_child learned about one child. After a normal exit `code` is set and `signal` stays 0;
// after a deadly signal it is the other way round and `code` stays -1. A child that never started
// keeps all the defaults, so a check for exit status 0 fails on it.
struct ChildResult {
  bool exited = false;
  int code = -1;   // exit status when it exited
  int signal = 0;  // the signal that ended it otherwise
  std::vector<std::string> lines;
  // Compares whole lines, because the log writes to the same output and could contain the word
  // inside a longer line.
  bool said(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // The location text of the "where" line the child printed.
  std::optional<std::string> where() const {
    for (auto& l : lines) {
      // Log lines come through the same pipe and are passed over. 6 is the length of "where" plus
      // its tab, so "where\tmain.cpp\t12\t5" leaves "main.cpp\t12\t5" to split.
      if (l.rfind("where\t", 0) != 0) continue;
      std::istringstream ss(l.substr(6));
      std::string file, line, column;
      std::getline(ss, file, '\t');
      std::getline(ss, line, '\t');
      std::getline(ss, column, '\t');
      // The child prints the raw position. Shortening it with location_text makes it comparable
      // with the location in the report.
      return an::location_text(file, static_cast<std::uint32_t>(std::stoul(line)),
                               static_cast<std::uint32_t>(std::stoul(column)));
    }
    return std::nullopt;
  }
};

// The child's environment: this process's, with the address and thread sanitizers (when the
// child is built with one) told to leave SIGSEGV to the program, whose own crash handler is what
// is tested.
std::vector<std::string> child_environment() {
  // Sanitizer entries are held back from this list and added once at the end, so the child never
  // sees two entries for the same name.
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=handle_segv=0", tsan = "TSAN_OPTIONS=handle_segv=0";
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Options already set are kept and ours comes last, where it overrides an earlier value:
    // "ASAN_OPTIONS=handle_segv=1" becomes "ASAN_OPTIONS=handle_segv=1:handle_segv=0".
    if (entry.starts_with("ASAN_OPTIONS=")) asan = std::string(entry) + ":handle_segv=0";
    else if (entry.starts_with("TSAN_OPTIONS=")) tsan = std::string(entry) + ":handle_segv=0";
    else env.emplace_back(entry);
  }
  env.push_back(asan);
  env.push_back(tsan);
  return env;
}

// Starts the child with its standard output on a pipe and its standard error discarded, reads
// until the pipe ends, then collects the exit status. It blocks until the child has ended.
ChildResult run_child(const std::string& mode, const fs::path& last_panic) {
  int out[2];
  // Close-on-exec keeps both original descriptors out of the child. The copy that dup2 makes as
  // descriptor 1 does not carry the flag, so it is the child's one write end.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string exe = ULO_CRASH_CHILD, path = last_panic.string();
  // The child insists on exactly two arguments after its name. The pointers borrow from `exe`,
  // `mode` and `path`, which all outlive the spawn call.
  std::vector<char*> argv = {exe.data(), const_cast<char*>(mode.c_str()), path.data(), nullptr};
  pid_t pid = -1;
  auto env_text = child_environment();
  std::vector<char*> env;
  // These point into the strings of `env_text`, which must stay unchanged until the child is
  // started.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // posix_spawn returns the error number itself instead of setting errno, so anything but 0 is a
  // failure.
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ChildResult r;
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << exe;
    return r;
  }
  std::string text;
  char buf[4096];
  // Ends when read gives 0, which needs every write end closed; that is why the parent closed its
  // own first. Reading before waitpid matters too: a child with more output than the pipe holds
  // would block, and both would wait for ever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exited = WIFEXITED(status);
  if (r.exited) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);) r.lines.push_back(line);
  return r;
}

TEST(CrashReport, LocationTextTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src\\net\\link", "src/net/link:12:5"},
      {"C:\\build\\src\\libs\\pkg\\src\\io\\read", "src/io/read:12:5"},
      {"/opt/kit/lib\\base\\src\\text\\scan", "src/text/scan:12:5"},
      {"C:\\work\\app\\main", "main:12:5"},
      {"C:\\work\\Src\\ui\\panel", "panel:12:5"},
      {"C:\\work\\src\\", "src/:12:5"},
      {"", ":12:5"},
      {"/home/u/ulo/src/analytics/crash.cpp", "src/analytics/crash.cpp:12:5"},
      {"a//src//b", "src//b:12:5"},  // empty pieces count
  };
  for (auto& [path, want] : cases) EXPECT_EQ(an::location_text(path, 12, 5), want) << path;
  EXPECT_EQ(an::location_text("x", 0, 4294967295u), "x:0:4294967295");
}

TEST(CrashReport, TheReportTextIsCompactSortedJson) {
  EXPECT_EQ(an::exception_report("src/a/b.cpp:1:2"), report_for("src/a/b.cpp:1:2"));
  // Escaped as JSON needs, "/" left alone, non-ASCII kept as UTF-8.
  EXPECT_EQ(
      an::exception_report("d\"q\\/\xC3\xA9:1:2"),
      R"({"$exception_level":"fatal","$exception_list":[{"mechanism":{"handled":false,"synthetic":false},"type":"panic","value":"panic at d\"q\\/)"
      "\xC3\xA9"
      R"(:1:2"}],"location":"d\"q\\/)"
      "\xC3\xA9"
      R"(:1:2"})");
}

// Runs the child once per mode, each with its own folder, and compares the file left behind with
// the handwritten report.
TEST(CrashReport, EachWayOfFailingLeavesItsReport) {
  struct Case {
    std::string mode;
    bool survives;
    int signal;                        // when it does not survive
    std::optional<std::string> fixed;  // the location, when it is not printed by the child
  };
  // In "thread" and "terminate" the process ends by SIGABRT, yet the report expected is that of
  // the first failure, not "SIGABRT:6:0". For signals the signal number takes the place of the
  // line, as in "SIGSEGV:11:0".
  const std::vector<Case> cases = {
      {"task-panic", true, 0, std::nullopt},
      {"task-exception", true, 0, std::nullopt},
      {"guarded-thread", true, 0, std::nullopt},
      {"thread", false, SIGABRT, std::nullopt},
      {"terminate", false, SIGABRT, "std::terminate:0:0"},
      {"segv", false, SIGSEGV, "SIGSEGV:11:0"},
      {"abort", false, SIGABRT, "SIGABRT:6:0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempApp t;
    // The hook does not make the folder, so without this there would be no report to read.
    fs::create_directories(t.dir);
    auto r = run_child(c.mode, t.dir / "last-panic");
    if (c.survives) {
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.code, 0);
      EXPECT_TRUE(r.said("alive"));
    } else {
      EXPECT_FALSE(r.exited);
      EXPECT_EQ(r.signal, c.signal);
    }
    std::string loc;
    if (c.fixed) {
      loc = *c.fixed;
    } else {
      ASSERT_TRUE(r.where());
      loc = *r.where();
      // The child's source lies under no folder named "src", so location_text leaves just the file
      // name. A build path with such a piece would change this text.
      EXPECT_EQ(loc.rfind("crash_child.cpp:", 0), 0u) << loc;
    }
    auto text = t.read("last-panic");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, report_for(loc));
    // "task-panic" fails with "the secret message"; a report gives the place of a panic but not
    // its message.
    EXPECT_EQ(text->find("secret"), std::string::npos);
  }
}

TEST(CrashReport, AReportIsWrittenOnlyIntoAnExistingFolder) {
  TempApp t;  // the folder is not made
  // Exit status 0 shows that a report which cannot be written does not disturb the running
  // program.
  auto r = run_child("task-panic", t.dir / "last-panic");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(t.dir));
}

TEST(CrashReport, ALaterPanicReplacesTheReportInTheSameProcess) {
  TempApp t;
  fs::create_directories(t.dir);
  // The panic hook belongs to the whole process. It is taken here and put back at the end, also
  // because the counting hook refers to a local variable.
  auto previous = rt::take_panic_hook();
  int previous_calls = 0;
  rt::set_panic_hook([&](const rt::PanicInfo&) { ++previous_calls; });
  an::install_panic_hook(t.dir / "last-panic");
  // Calls the hooks directly without unwinding anything, so two panics can be reported from one
  // process.
  rt::report_panic({"C:\\w\\src\\a\\one.rs", 1, 2, "first"});
  EXPECT_EQ(t.read("last-panic"), std::optional<std::string>(report_for("src/a/one.rs:1:2")));
  rt::report_panic({"/w/src/b/two.rs", 3, 4, "second"});
  EXPECT_EQ(t.read("last-panic"), std::optional<std::string>(report_for("src/b/two.rs:3:4")));
  EXPECT_EQ(previous_calls, 2);  // the hook that was there before still runs
  rt::set_panic_hook(previous);
}

// ---- the next start

struct NextStart {
  // Plays the program's start after a crash: a folder for "last-panic" and an analytics state that
  // delivers to the given address.
  TempApp t;
  std::shared_ptr<an::Analytics> analytics;
  explicit NextStart(const std::string& url) {
    fs::create_directories(t.dir);
    // Both ids are equal, as they are while nobody is signed in. The two seconds bound a delivery
    // that gets no answer.
    analytics = std::make_shared<an::Analytics>("inst-1", "inst-1", settings_for(url, 2s));
  }
  // Runs the report and waits until its forgetting task has ended.
  void report() {
    // The handle can be invalid, for instance without an analytics state, so it is waited on only
    // when there is a task behind it.
    auto h = an::report_last_panic(analytics, t.dir);
    if (h.valid()) {
      EXPECT_TRUE(h.wait());
    }
  }
};

TEST(CrashReport, TheNextStartSendsTheReportAndRemovesTheFile) {
  Receiver rx;
  NextStart s(rx.url());
  auto child = run_child("task-panic", s.t.dir / "last-panic");
  ASSERT_EQ(child.code, 0);
  ASSERT_TRUE(child.where());
  const auto loc = *child.where();
  s.report();
  ASSERT_TRUE(rx.wait_for(1));
  auto bodies = rx.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"api_key":")" + kTestKey +
                R"(","distinct_id":"inst-1","event":"$exception","properties":{"$app_version":"0.4.45",)"
                R"("$exception_level":"fatal","$exception_list":[{"mechanism":{"handled":false,"synthetic":false},)"
                R"("type":"panic","value":"panic at )" +
                loc + R"("}],"$lib":"tolvex-ulo","$os":"Linux","location":")" + loc + R"("}})");
  EXPECT_FALSE(s.t.exists("last-panic"));
  // And the start after that sends nothing.
  s.report();
  // A request that must not come cannot be waited for, so a wrong second one gets a moment to
  // arrive before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rx.records().size(), 1u);
}

TEST(CrashReport, AReportThatWasNotDeliveredStays) {
  // Each status gets a new server and folder, so the request count and the file belong to that
  // status alone.
  for (int status : {500, 404, 302}) {
    TestServer srv;
    srv.route("POST", "/i/v0/e/", Reply::empty(status));
    NextStart s(srv.base_url());
    s.t.write("last-panic", report_for("src/x:1:1"));
    s.report();
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(s.t.read("last-panic"), std::optional<std::string>(report_for("src/x:1:1"))) << status;
  }
  // No service at all: sent again at every start.
  NextStart s("http://127.0.0.1:9");
  s.t.write("last-panic", report_for("src/x:1:1"));
  s.report();
  // The first attempt left the file in place, so this one finds the same report again.
  s.report();
  EXPECT_TRUE(s.t.exists("last-panic"));
}

TEST(CrashReport, AFileRewrittenDuringTheDeliveryStaysUnlessItHoldsTheSameText) {
  struct Case {
    std::string rewritten;
    bool stays;
  };
  const std::vector<Case> cases = {
      {report_for("src/other:2:2"), true},
      {report_for("src/x:1:1") + "\n", true},  // differs only by a line break
      {report_for("src/x:1:1"), false},        // a panic at the same place writes the same text
  };
  for (auto& c : cases) {
    TestServer srv;
    NextStart s(srv.base_url());
    s.t.write("last-panic", report_for("src/x:1:1"));
    // The handler runs after the request has arrived and before its answer, so the file changes
    // while the delivery is still open. The answer is 200, which leaves the text comparison alone
    // to decide whether the file goes.
    srv.handle("POST", "/i/v0/e/", [&](const Recorded&) {
      s.t.write("last-panic", c.rewritten);
      return Reply::empty(200);
    });
    s.report();
    EXPECT_EQ(srv.request_count(), 1u);
    if (c.stays) {
      EXPECT_EQ(s.t.read("last-panic"), std::optional<std::string>(c.rewritten));
    } else {
      EXPECT_FALSE(s.t.exists("last-panic"));
    }
    // No second file under this name may be left beside the report, whichever way the comparison
    // went.
    EXPECT_FALSE(s.t.exists("last-panic.sent"));
  }
}

TEST(CrashReport, WhatTheNextStartDoesWithEachKindOfFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    bool sent;
    bool removed;
    bool warned;
    std::string props = "";  // the properties beside the common ones, when sent
  };
  const std::string rep = report_for("src/x:1:1");
  const std::string rep_props =
      R"("$exception_level":"fatal","$exception_list":[{"mechanism":{"handled":false,"synthetic":false},"type":"panic","value":"panic at src/x:1:1"}],)";
  // White space around the text is ignored, and what remains must be JSON. Text that is not JSON
  // is dropped with a warning, while bytes that are not UTF-8 stay without one. "[1,2]" is valid
  // JSON but no object, so the event goes out with the common properties only.
  const std::vector<Case> cases = {
      {"report", rep, true, true, false, rep_props},
      {"report with white space around", " \r\n" + rep + " \t\r\n", true, true, false, rep_props},
      {"report with a trailing character", rep + "x", false, true, true},
      {"empty", "", false, true, true},
      {"white space only", " \n", false, true, true},
      {"not UTF-8", "\xFF\xFE{}", false, false, false},
      {"no object", "[1,2]", true, true, false},
      {"no file", std::nullopt, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.route("POST", "/i/v0/e/", Reply::empty(200));
    NextStart s(srv.base_url());
    if (c.content) s.t.write("last-panic", *c.content);
    ulo::log::Capture logged;
    s.report();
    EXPECT_EQ(srv.request_count(), c.sent ? 1u : 0u);
    if (c.sent) {
      std::string props = c.props + common_props();
      // `rep_props` ends with a comma. The substr cuts it off, and the members that follow bring
      // their own.
      if (!c.props.empty()) {
        // "location" sorts after the "$" members.
        props = R"("$app_version":"0.4.45",)" + c.props.substr(0, c.props.size() - 1) +
                R"(,"$lib":"tolvex-ulo","$os":"Linux","location":"src/x:1:1")";
      }
      EXPECT_EQ(srv.requests()[0].body, R"({"api_key":")" + kTestKey +
                                            R"(","distinct_id":"inst-1","event":"$exception","properties":{)" + props +
                                            "}}");
    }
    // Without a file to begin with it is also absent afterwards, though `removed` is false for
    // that case.
    EXPECT_EQ(!s.t.exists("last-panic"), c.removed || !c.content);
    auto lines = logged.lines();
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, ulo::log::Level::Warn);
      EXPECT_EQ(lines[0].target, "ulo_lib::analytics");
      EXPECT_EQ(lines[0].message.rfind("reading the last panic: ", 0), 0u) << lines[0].message;
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(CrashReport, WithoutAnAnalyticsStateNothingIsSentAndTheFileStays) {
  TempApp t;
  t.write("last-panic", report_for("src/x:1:1"));
  auto h = an::report_last_panic(nullptr, t.dir);
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(t.exists("last-panic"));
  // Without a folder nothing happens at all.
  EXPECT_FALSE(an::report_last_panic(nullptr, std::nullopt).valid());
}

TEST(CrashReport, ForgettingKeepsTheFileUnlessTheDeliveryEndedTrue) {
  TempApp t;
  const std::string text = report_for("src/x:1:1");
  // Makes a delivery task with a chosen end: true or false as its result, or, for an empty
  // optional, an exception, so that waiting on it gives no value.
  auto ends = [](std::optional<bool> r) {
    return rt::spawn([r]() -> rt::Task<bool> {
      if (!r) throw std::runtime_error("the delivery task failed");
      co_return *r;
    });
  };
  auto forget = [&](std::optional<bool> r) {
    // The forgetting task itself must end normally, even when the delivery it waits for has
    // failed.
    auto h = rt::spawn(an::forget_sent_panic(t.dir / "last-panic", text, ends(r)));
    EXPECT_TRUE(h.wait());
  };
  auto previous = rt::take_panic_hook();
  rt::set_panic_hook([](const rt::PanicInfo&) {});  // the failing task's report is not this test's
  t.write("last-panic", text);
  forget(false);
  EXPECT_TRUE(t.exists("last-panic"));
  forget(std::nullopt);
  EXPECT_TRUE(t.exists("last-panic"));
  t.write("last-panic", "\xFF");
  forget(true);
  // The delivery succeeded, but the file no longer holds the text that was sent, so it is kept.
  EXPECT_EQ(t.read("last-panic"), std::optional<std::string>("\xFF"));
  fs::remove(t.dir / "last-panic");
  forget(true);  // removed meanwhile: ends quietly
  EXPECT_FALSE(t.exists("last-panic"));
  t.write("last-panic", text);
  forget(true);
  EXPECT_FALSE(t.exists("last-panic"));
  rt::set_panic_hook(previous);
}

}  // namespace
}  // namespace ulo_test
