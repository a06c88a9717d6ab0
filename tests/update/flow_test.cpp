// The update flow: what a check shows and logs, the install and the restart at idle or later,
// one check at a time, the six-hourly loop on the paused clock, and in a child process with a
// temporary install a real restart into the new version with the same arguments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "lib/update/update.hpp"
#include "runtime/log.hpp"
#include "support/core_loop.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"
#include "support/paused_clock.hpp"
#include "support/test_server.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/update_support.hpp"

// POSIX leaves this declaration to the program. run_child copies the variables from it for the
// child.
extern char** environ;

namespace {

using namespace ulo_lib;
using ulo_test::Reply;
using ulo_test::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = ulo::rt;

constexpr const char* kFeedPath = "/releases/latest.json";
// Ends in the single ellipsis character, not in three dots; the line tests compare the text
// exactly.
const std::string kChecking = "Checking for updates\u2026";

// A feed peer with a signed package of the test's key.
struct Release {
  // Declared before the key, whose initializer uses its path. Members are destroyed in reverse
  // order, so the directory also outlives the key.
  ulo_test::TempDir dir;
  ulo_test::MinisignKey key{dir.path()};
  TestServer srv;
  std::string package;
  std::string signature;

  // `feed_stall`: the feed answers that long after the request.
  void offer(std::string version, std::string script, bool good_signature = true,
             std::chrono::milliseconds feed_stall = std::chrono::milliseconds(0)) {
    package = ulo_test::program_package(script, version);
    // The package exists twice, in memory for the server and on disk for signing, and both copies
    // must hold the same bytes or the signature would not match the download.
    ulo_test::write_file(dir / "p.tar.gz", package);
    if (good_signature) {
      signature = key.sign(dir / "p.tar.gz");
    } else {
      // A real signature of the same bytes by another key. The check must therefore fail on whose
      // key it is, and not on a malformed signature.
      ulo_test::MinisignKey other(dir.path(), "other");
      signature = other.sign(dir / "p.tar.gz");
    }
    srv.route("GET", "/p.tar.gz", Reply::text(200, package, "application/octet-stream"));
    // The address and the signature are pasted into the JSON without escaping, so neither may
    // contain a quote, a backslash or a line break.
    auto feed = Reply::json(200, R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                                     srv.url("/p.tar.gz") + R"(","signature":")" + signature + R"("}}})");
    srv.route("GET", kFeedPath, feed_stall.count() > 0 ? Reply::stalled(feed_stall, std::move(feed)) : feed);
  }
  // Counts downloads of the package apart from requests for the feed, so a test can tell a
  // repeated check from a repeated download.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (auto& r : srv.requests()) n += r.path == "/p.tar.gz";
    return n;
  }
};

// Each test's work runs on a runtime of its own, shut down before the fixture goes.
class Flow : public ::testing::Test {
protected:
  ulo_test::OwnRuntime own;
  // Declared before the app, which is given a pointer to it and must not outlive it.
  AppState state;
  std::shared_ptr<ulo_test::FakeApp> app = std::make_shared<ulo_test::FakeApp>(&state);
  Flag busy = make_flag(false);
  Flag restart_pending = make_flag(false);
  Release rel;
  UpdateOptions options;
  // The main loop the flow hands its restart decision to, over the same flags.
  ulo_test::CoreLoop core{app, busy, restart_pending};

  void SetUp() override {
    state.page_listens->store(true);  // the round window's page is up
    options.settings.endpoints = {rel.srv.url(kFeedPath)};
    options.settings.pubkey = rel.key.pubkey_text();
    // The test server is reached over plain http on this machine, which make_updater refuses
    // without this flag.
    options.settings.allow_http_loopback = true;
    // Longer than the 1.5 s stalls used below, so a stalled feed counts as slow and not as failed.
    options.settings.feed_timeout = 5s;
    options.settings.install_root = rel.dir / "data";
    // Fixed, so that 0.2.0 is always newer and 0.0.9 always older, whatever version the program
    // itself has.
    options.running_version = "0.1.0";
    // Shared by the checks of one test, since copies of the options copy the pointer, and made
    // afresh for the next test.
    options.state = std::make_shared<UpdateState>();
  }
  void TearDown() override {
    core.stop();
    // Some tests have already shut the runtime down themselves; a second call must then still
    // report success.
    EXPECT_TRUE(own.shut_down()) << "a check or the loop outlived the test";
  }
  // The texts of the lines sent to the page so far, in order. It does not wait: a test with a
  // check still running uses line_shown first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : app->events_named("ulo:line")) out.push_back(nlohmann::json::parse(e.payload).at("text"));
    return out;
  }
  // Waits until the line has gone to the page.
  bool line_shown(const std::string& line) const {
    return app->wait_event("ulo:line", nlohmann::json{{"text", line}}.dump());
  }
  // Runs one check to its end on the calling thread, so its effects can be checked right after.
  // With `verbose` false it behaves as the periodic check; the tray's check goes through
  // check_for_update_now.
  void run(bool verbose) { rt::block_on(check_for_update(app, busy, restart_pending, verbose, options)); }
  bool installed(std::string version) const {
    std::error_code ec;
    // `current` is a symbolic link with a relative target, such as versions/0.2.0. If it does not
    // exist, read_symlink with an error code gives an empty path, and the answer is false instead
    // of an exception.
    return fs::read_symlink(rel.dir / "data" / "current", ec) == fs::path("versions") / version;
  }
};

TEST_F(Flow, AnUpToDateTrayCheckShowsExactlyItsTwoLines) {
  // Status 204, an answer without a body, is how a feed says there is no update.
  rel.srv.route("GET", kFeedPath, Reply::empty(204));
  rt::block_on(check_for_update_now(app, busy, restart_pending, options));
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, "Tolvex 0.1.0 is the latest"}));
  // The version of the line is the running one, whatever the feed says.
  app->clear();
  // An older version in the flat form reaches the same line by another way: the feed is read and
  // compared, and its 0.0.9 must not appear.
  rel.srv.route("GET", kFeedPath, Reply::json(200, R"({"version":"0.0.9","url":"https://h/p","signature":"s"})"));
  rt::block_on(check_for_update_now(app, busy, restart_pending, options));
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, "Tolvex 0.1.0 is the latest"}));
}

TEST_F(Flow, APeriodicCheckShowsNothingAndLogsOnlyItsFailure) {
  rel.srv.route("GET", kFeedPath, Reply::empty(204));
  // Set up before the first run, so that it sees the log of both checks.
  ulo::log::Capture log;
  run(false);
  EXPECT_TRUE(lines().empty());
  rel.srv.route("GET", kFeedPath, Reply::text(200, "not json"));
  run(false);
  EXPECT_TRUE(lines().empty());
  // Exactly one warning is expected from two checks: none for the 204 answer and one for the body
  // that is not JSON. Level and target are compared, so lines from elsewhere are not counted.
  int warns = 0;
  for (auto& l : log.lines())
    if (l.level == ulo::log::Level::Warn && l.target == "ulo_lib") {
      ++warns;
      EXPECT_TRUE(l.message.starts_with("update check: error decoding response body: ")) << l.message;
    }
  EXPECT_EQ(warns, 1);
}

TEST_F(Flow, AnUnreachableFeedFailsTheTrayCheck) {
  // Nothing is expected to listen on port 1 of this machine, so the connection is refused at once
  // and the test need not wait for a timeout.
  options.settings.endpoints = {"http://127.0.0.1:1/releases/latest.json"};
  ulo::log::Capture log;
  rt::block_on(check_for_update_now(app, busy, restart_pending, options));
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, "The update check failed"}));
  // The page gets only the short line; the cause and the address go to the log.
  EXPECT_TRUE(log.contains("update check: error sending request for url (http://127.0.0.1:1/releases/latest.json)"));
}

TEST_F(Flow, AVerifiedUpdateWhileIdleRestartsAtOnce) {
  rel.offer("0.2.0", "#!/bin/sh\n");
  ulo::log::Capture log;
  run(false);
  // No "Checking" line comes first, as this is the silent kind of check. The installed line is
  // shown all the same, because the window is about to restart.
  EXPECT_EQ(lines(), (std::vector<std::string>{installed_line("0.2.0")}));
  // Spells the text out once, since comparing with installed_line alone would accept any wording.
  EXPECT_EQ(installed_line("0.2.0"), "Tolvex 0.2.0 installed, restarting");
  EXPECT_EQ(app->restarts(), 1);
  // The restart was done directly, so nothing may stay pending for a later idle moment.
  EXPECT_FALSE(restart_pending->load());
  EXPECT_TRUE(installed("0.2.0"));
  ASSERT_EQ(app->captured().size(), 1u);
  EXPECT_EQ(app->captured()[0].name, "update installed");
  // Compared as parsed JSON, so that the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(app->captured()[0].payload), (nlohmann::json{{"from", "0.1.0"}, {"to", "0.2.0"}}));
  EXPECT_TRUE(log.contains("update 0.2.0 available, downloading"));
  EXPECT_TRUE(log.contains("update 0.2.0 installed"));
}

// The line of an installed update stands on the screen a moment before the restart: a restart at
// once took the window away before its page had drawn the line.
TEST_F(Flow, TheInstalledLineShowsBeforeTheRestart) {
  rel.offer("0.2.0", "#!/bin/sh\n");
  ulo_test::PausedClock clock(true);
  // Counted before the check starts, so that wait_sleeping can tell the check's own sleep from
  // those already there.
  const auto sleeping = rt::pending_sleeps();
  // Spawned and not run to its end here, because this thread has to move the clock while the check
  // waits.
  auto check = rt::spawn(check_for_update(app, busy, restart_pending, false, options));
  ASSERT_TRUE(line_shown(installed_line("0.2.0")));
  // The sleep must have begun before the clock moves. Otherwise the check would count its wait
  // from the later time, and the steps below would fall short.
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));
  rt::advance(turn::kRestartLineShown - 1ms);
  // Real time, not the paused clock: it gives a restart that comes one millisecond too early the
  // chance to happen and be seen.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_FALSE(check.is_finished());
  rt::advance(1ms);
  EXPECT_EQ(rt::block_poll_for(check, 10s), std::optional<bool>(true));
  EXPECT_EQ(app->restarts(), 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{installed_line("0.2.0")}));
}

// An update installed before the round window's page listens (a check at start): its line waits
// for the page, so that someone sees it.
TEST_F(Flow, TheInstalledLineWaitsForThePageToListen) {
  rel.offer("0.2.0", "#!/bin/sh\n");
  state.page_listens->store(false);
  ulo_test::PausedClock clock(true);
  const auto sleeping = rt::pending_sleeps();
  auto check = rt::spawn(check_for_update(app, busy, restart_pending, false, options));
  // This sleep is the wait for the page, not yet the one that keeps the line on the screen.
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));
  // However far the clock goes, no line may be sent while the page does not listen.
  rt::advance(1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lines().empty());
  state.page_listens->store(true);
  // The wait looks at the flag at intervals; 50 ms of clock time must be enough for it to look
  // again.
  rt::advance(50ms);
  ASSERT_TRUE(line_shown(installed_line("0.2.0")));
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));  // the line's while
  // The time for showing the line starts only once the line is out, so it is needed in full here.
  // The second that passed before does not count.
  rt::advance(turn::kRestartLineShown);
  EXPECT_EQ(rt::block_poll_for(check, 10s), std::optional<bool>(true));
  EXPECT_EQ(app->restarts(), 1);
}

// The program's end while the line shows gives the restart up: the new version is the active one
// and starts next time.
TEST_F(Flow, TheProgramsEndWhileTheInstalledLineShowsGivesUpTheRestart) {
  rel.offer("0.2.0", "#!/bin/sh\n");
  ulo_test::PausedClock clock(true);
  ulo::log::Capture log;
  const auto sleeping = rt::pending_sleeps();
  auto check = rt::spawn(check_for_update(app, busy, restart_pending, false, options));
  ASSERT_TRUE(line_shown(installed_line("0.2.0")));
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));
  // The clock is not moved, so only the stop signal can end the wait for the line.
  own.stop_signal().raise();
  EXPECT_EQ(rt::block_poll_for(check, 10s), std::optional<bool>(true));
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_TRUE(log.contains("update check stopped before the restart: the program is ending"));
  // Giving up the restart does not undo the install.
  EXPECT_TRUE(installed("0.2.0"));
}

TEST_F(Flow, AVerifiedUpdateDuringATurnWaitsForIdle) {
  rel.offer("0.2.0", "#!/bin/sh\n");
  // Set before the check, so the turn is already under way when the install finishes.
  busy->store(true);
  rt::block_on(check_for_update_now(app, busy, restart_pending, options));
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, "Tolvex 0.2.0 is ready; it restarts when the ulo is idle"}));
  EXPECT_TRUE(restart_pending->load());
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_TRUE(installed("0.2.0"));
  // A later check does not fetch the installed version again; once idle it restarts.
  app->clear();
  // Still busy: the second check finds 0.2.0 in the feed again, but it is installed already, so it
  // reports ready without a download.
  rt::block_on(check_for_update_now(app, busy, restart_pending, options));
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, ready_line("0.2.0")}));
  EXPECT_EQ(rel.package_requests(), 1u);
  busy->store(false);
  // With the turn over, a silent check is enough to restart, and the count of package requests
  // stays at one.
  run(false);
  EXPECT_EQ(app->restarts(), 1);
  EXPECT_EQ(rel.package_requests(), 1u);
}

TEST_F(Flow, ABadSignatureNeverInstalls) {
  rel.offer("0.2.0", "#!/bin/sh\n", /*good_signature=*/false);
  ulo::log::Capture log;
  rt::block_on(check_for_update_now(app, busy, restart_pending, options));
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, "The update check failed"}));
  // The log must name the wrong key as the cause, which shows that the download worked and the
  // signature stopped the install.
  EXPECT_TRUE(log.contains("update check: " + std::string(ulo_update::kWrongKey)));
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_FALSE(restart_pending->load());
  // Not even a `current` link is left, so a refused package cannot start next time.
  EXPECT_FALSE(fs::exists(rel.dir / "data" / "current"));
  EXPECT_TRUE(app->captured().empty());
}

TEST_F(Flow, OnlyOneCheckRunsAtATime) {
  // The first answer is held back for 1.5 s, to keep the first check running; the second comes at
  // once.
  rel.srv.route_seq("GET", kFeedPath, {Reply::stalled(1500ms, Reply::empty(204)), Reply::empty(204)});
  auto first = rt::spawn(check_for_update(app, busy, restart_pending, false, options));
  // The feed request shows that the first check is under way before the second is started; without
  // this wait the two could swap places.
  ASSERT_TRUE(rel.srv.wait_for_requests(1));
  auto second = rt::spawn(check_for_update_now(app, busy, restart_pending, options));
  ASSERT_TRUE(app->wait_event("ulo:line"));  // the tray's first line comes at once
  // Well below the stall of 1.5 s, so the first check still holds its place when the requests are
  // counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rel.srv.request_count(), 1u) << "the second check did not wait for the first";
  EXPECT_TRUE(first.wait());
  EXPECT_TRUE(second.wait());
  EXPECT_EQ(rel.srv.request_count(), 2u);
  // The first check was silent, so these two lines belong to the second one alone.
  EXPECT_EQ(lines(), (std::vector<std::string>{kChecking, "Tolvex 0.1.0 is the latest"}));
}

TEST_F(Flow, TheLoopChecksAtStartAndSixHoursAfterEachCheck) {
  rel.srv.route("GET", kFeedPath, Reply::empty(204));
  ulo_test::PausedClock clock(true);
  const auto sleeping = rt::pending_sleeps();
  // The loop has no end of its own here; TearDown's shutdown ends it.
  auto loop = rt::spawn(update_loop(app, busy, restart_pending, options));
  ASSERT_TRUE(rel.srv.wait_for_requests(1));
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));
  // One second short of the interval must bring no second request, and the next second must bring
  // it.
  rt::advance(kUpdateInterval - 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rel.srv.request_count(), 1u);
  rt::advance(1s);
  ASSERT_TRUE(rel.srv.wait_for_requests(2));
  // The interval runs from the end of a check, so the clock may only move once the loop sleeps
  // again.
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));
  rt::advance(kUpdateInterval);
  ASSERT_TRUE(rel.srv.wait_for_requests(3));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(kUpdateInterval, std::chrono::seconds(21600));
}

TEST_F(Flow, TheLoopEndsWithTheRuntimeWhileItWaitsForTheNextCheck) {
  rel.srv.route("GET", kFeedPath, Reply::empty(204));
  ulo_test::PausedClock clock;
  auto loop = rt::spawn(update_loop(app, busy, restart_pending, options));
  ASSERT_TRUE(rel.srv.wait_for_requests(1));
  ASSERT_TRUE(ulo_test::wait_sleeping(0));
  // Shut down here with the clock standing still, so the loop must end through the runtime and not
  // because its six hours have passed.
  EXPECT_TRUE(own.shut_down());
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(rel.srv.request_count(), 1u);
}

// The loop ends at once; the check under way takes no further step once its feed answers.
TEST_F(Flow, TheLoopEndsWithTheRuntimeDuringACheckWhichThenDownloadsNothing) {
  rel.offer("0.2.0", "#!/bin/sh\n", true, 1500ms);
  ulo::log::Capture log;
  auto loop = rt::spawn(update_loop(app, busy, restart_pending, options));
  ASSERT_TRUE(rel.srv.wait_for_requests(1));
  // Raised while the feed's answer is held back for 1.5 s, so the check is caught between its
  // request and the download.
  own.stop_signal().raise();
  // The loop does not wait for the check it started; that one is seen to end by the shutdown on
  // the next line.
  EXPECT_EQ(rt::block_poll_for(loop, 10s), std::optional<bool>(true));
  EXPECT_TRUE(own.shut_down());  // the check, too, has ended
  EXPECT_TRUE(log.contains("update check stopped before the download: the program is ending"));
  // The feed did offer 0.2.0, so without the stop the package would have been requested.
  EXPECT_EQ(rel.package_requests(), 0u);
  EXPECT_FALSE(installed("0.2.0"));
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_TRUE(lines().empty());
}

// ---------------------------------------------------------------------------------------------
// In a child process (tests/update/update_child.cpp) with a temporary install.

struct ChildRun {
  // Stays -1 unless the child exits by itself, so a child ended by a signal never looks like
  // success.
  int status = -1;
  std::vector<std::string> out;
};

// Starts the child program with the given arguments and this process's environment plus `env_add`.
// It collects the child's standard output for up to 60 seconds, waits for the exit and returns the
// status with the output cut into lines.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env_add) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the started program. The copy that adddup2 makes as
  // descriptor 1 does not carry the flag, so the output still arrives.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : env_add) envs.push_back(e);
  // Pointers are taken only after the last string is in `envs`: a growing vector moves its
  // strings, and earlier pointers would then dangle. The same holds for `argv_s` and `argv`.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // By convention the first argument is the program itself; the test's own arguments follow it.
  std::vector<std::string> argv_s = {ULO_UPDATE_CHILD};
  for (auto& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, ULO_UPDATE_CHILD, &fa, nullptr, argv.data(), envp.data());
  // After this the parent closes its write end. While it stayed open, read would never report the
  // end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("spawning the child");
  std::string text;
  // One deadline for the whole run, not for each read, so a child that keeps writing cannot extend
  // it. The steady clock is not affected by changes of the system time.
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll is not an end: the loop goes back to the deadline check,
    // which kills the child once no time is left.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means that every write end is closed, so all the output has been read.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ChildRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The child is waited for on both ways out of the loop, so none is left as a zombie. Only a
  // normal exit gives a status of 0 or more.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::size_t start = 0;
  // Cuts at line feeds and keeps empty lines. For "a\nb\n" the start goes 0, 2, 4 and the loop
  // ends at the size, so the last line feed adds no empty line; a last line without one is still
  // taken.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    r.out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return r;
}

class ChildProcess : public ::testing::Test {
protected:
  Release rel;
  // Needs `rel` to be declared first, as does the marker.
  fs::path root = rel.dir / "data";
  fs::path marker = rel.dir / "marker";
  // The space and the empty argument would be lost or split if the restart joined the arguments
  // into one command line.
  const std::vector<std::string> args = {"--first", "two words", ""};
  // The new version's program writes its version and its arguments to the marker.
  const std::string script = "#!/bin/sh\n{ echo 'tolvex 0.2.0'; printf '%s\\n' \"$@\"; } > \"$ULO_TEST_MARKER\"\n";

  // Everything the child needs travels in these variables. ULO_TEST_MARKER is read by the new
  // version's script, so it must also survive the restart.
  std::vector<std::string> env(bool busy) const {
    return {"ULO_CHILD_FEED=" + rel.srv.url(kFeedPath),
            "ULO_CHILD_PUBKEY=" + rel.key.pubkey_text(),
            "ULO_CHILD_ROOT=" + root.string(),
            "ULO_CHILD_VERSION=0.1.0",
            std::string("ULO_CHILD_BUSY=") + (busy ? "1" : "0"),
            "ULO_TEST_MARKER=" + marker.string()};
  }
  // Empty when the file is missing, which is how the tests see that the new version never ran.
  std::string marker_text() const { return fs::exists(marker) ? ulo_test::read_file(marker) : ""; }
};

TEST_F(ChildProcess, AVerifiedUpdateWhileIdleRestartsIntoTheNewVersionWithTheSameArguments) {
  rel.offer("0.2.0", script);
  auto r = run_child(args, env(false));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            (std::vector<std::string>{"line: " + kChecking, "line: Tolvex 0.2.0 installed, restarting", "restarting"}));
  // One line for each argument after the version. The empty argument prints as an empty line,
  // hence the two line feeds at the end.
  EXPECT_EQ(marker_text(), "tolvex 0.2.0\n--first\ntwo words\n\n");
}

TEST_F(ChildProcess, AnUpdateDuringATurnIsReadyAndRestartsWhenTheTurnIsIdle) {
  rel.offer("0.2.0", script);
  auto r = run_child(args, env(true));
  EXPECT_EQ(r.status, 0);
  // The order matters: the child reports itself as still running 0.1.0 with the restart pending
  // before the turn ends, and only then restarts.
  EXPECT_EQ(r.out, (std::vector<std::string>{"line: " + kChecking,
                                             "line: Tolvex 0.2.0 is ready; it restarts when the ulo is idle",
                                             "restart_pending: 1", "still running 0.1.0",
                                             // The step that ends at idle clears the caption, then restarts.
                                             "line: ", "restarting"}));
  EXPECT_EQ(marker_text(), "tolvex 0.2.0\n--first\ntwo words\n\n");
}

TEST_F(ChildProcess, ABadSignatureFailsAndKeepsTheOldVersion) {
  rel.offer("0.2.0", script, /*good_signature=*/false);
  auto r = run_child(args, env(false));
  // A failed check is no failure of the program: the child goes on in its old version and exits
  // normally.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"line: " + kChecking, "line: The update check failed",
                                             "restart_pending: 0", "still running 0.1.0"}));
  // No marker text means that the script from the refused package was not run.
  EXPECT_EQ(marker_text(), "");
  EXPECT_FALSE(fs::exists(root / "current"));
}

TEST_F(ChildProcess, AnUpToDateTrayCheckShowsExactlyTwoLines) {
  rel.srv.route("GET", kFeedPath, Reply::empty(204));
  auto r = run_child(args, env(false));
  EXPECT_EQ(r.status, 0);
  // Without an update nothing is pending, and the child stays on the version it started with.
  EXPECT_EQ(r.out, (std::vector<std::string>{"line: " + kChecking, "line: Tolvex 0.1.0 is the latest",
                                             "restart_pending: 0", "still running 0.1.0"}));
}

}  // namespace
