// The seam job over a fake link: what leaves the link and when, the upload's line, the release
// of the held frames on every way out. The clock is the runtime's paused test clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/core/loop.hpp"
#include "link/frames.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "lib/seam/seam.hpp"
#include "support/fake_app.hpp"
#include "support/log_lines.hpp"
#include "support/paused_clock.hpp"

using namespace ulo_lib;
using namespace std::chrono_literals;
namespace rt = ulo::rt;

namespace {

// Runs send_seam_job with probes supplied by the test, then looks at the receiving end of the link
// queue to see which frames got out and in what order. Each test takes a hold on the link and
// hands its guard to the job, so frames wait in the queue until the job lets go or the hold's time
// is up. The paused clock tells these two apart: where a test never advances it, a release must
// have come from the job. The context frame is compared byte for byte with this string, so key
// order and spacing count.
constexpr const char* kContextWire =
    R"({"type":"context","clipboard":"hello","app":"gedit","title":"notes","field":"","style":"","gate":true,"zone":"Etc/UTC"})";

// Matches kContextWire: field, style and gate are left at their defaults, which the wire shows as
// "", "" and true. The five letters of "hello" are also the count that the log line is checked
// for.
seam::SeamContext sample_context() {
  seam::SeamContext c;
  c.clipboard = "hello";
  c.app = "gedit";
  c.title = "notes";
  c.zone = "Etc/UTC";
  return c;
}

// Waits instead of polling, for frames let go by the hold's timer rather than by a call on the
// test's own thread.
std::optional<link::LinkFrame> next_frame(rt::Receiver<link::LinkFrame>& rx, std::chrono::milliseconds wait = 5s) {
  return rx.recv_blocking_for(wait);
}

}  // namespace

// The hold ends after 3 s and the upload after 5 s, so the frames must leave while the upload is
// still running, and its line must come only afterwards.
TEST(SeamJob, SlowUploadLetsHeldFramesGoAtTheHoldsEnd) {
  ulo_test::PausedClock clock(true);
  auto app = std::make_shared<ulo_test::FakeApp>();
  auto [link, rx] = link::new_link_queue();
  std::size_t sleeping = rt::pending_sleeps();
  link::ReleaseGuard guard = link.hold(kContextHold);
  link.send(link::LinkFrame::audio({1, -2}));  // the audio sender was first

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::filesystem::path> uploaded;
  bool upload_started = false;
  seam::SeamProbes probes;
  probes.selection = [] { return std::vector<std::string>{"/home/u/a.txt", "/home/u/b.pdf", "/home/u/c d.png"}; };
  probes.context = sample_context;
  // Runs on the job's thread, so the mutex guards what it shares with the test. The 5 s sleep is
  // on the paused clock: the job stays blocked here until the test has advanced the clock that
  // far.
  probes.upload = [&](std::vector<std::filesystem::path> paths, App, TokenWatch) {
    {
      std::lock_guard l(m);
      uploaded = paths;
      upload_started = true;
    }
    cv.notify_all();
    rt::block_on([]() -> rt::Task<void> {
      auto s = rt::sleep_for(5s);
      co_await s;
    }());
    return std::string("3 files in workspace: a.txt, b.pdf, c d.png");
  };

  TokenWatch tw{std::string("token")};
  // The guard is moved in, so the job alone decides on an early release. The link is copied, and
  // the test goes on sending through its own copy into the same queue. The rest is captured by
  // reference and has to outlive the join.
  std::thread job(
      [&, g = std::move(guard), l = link]() mutable { seam::send_seam_job(app, std::move(g), l, tw, probes); });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return upload_started; }));
  }
  // Read without the lock: the probe writes the list once, before it sets the flag that was just
  // waited for.
  EXPECT_EQ(uploaded, (std::vector<std::filesystem::path>{"/home/u/a.txt", "/home/u/b.pdf", "/home/u/c d.png"}));
  // The hold's timer and the upload both sleep; nothing has left the link yet.
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping + 1));
  EXPECT_FALSE(rx.try_recv());
  link.send(link::LinkFrame::audio({3}));  // audio that comes while the upload runs is held too

  // Reaches the end of the hold with 2 s of the upload left.
  rt::advance(3s);
  auto first = next_frame(rx);
  auto second = next_frame(rx);
  auto third = next_frame(rx);
  ASSERT_TRUE(first && second && third);
  // The queue's order survives the hold: the context was queued before the upload began, so it
  // stands between the audio sent before the job and the audio sent during the upload.
  EXPECT_EQ(*first, link::LinkFrame::audio({1, -2}));
  EXPECT_EQ(*second, link::LinkFrame::text(kContextWire));
  EXPECT_EQ(*third, link::LinkFrame::audio({3}));
  EXPECT_TRUE(app->events_named("ulo:line").empty());

  // 3 s + 2 s completes the upload's 5 s. Without this step the join would never return.
  rt::advance(2s);
  job.join();
  auto lines = app->events_named("ulo:line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload, R"({"text":"3 files in workspace: a.txt, b.pdf, c d.png"})");
  // The second release found nothing held; later frames go straight out.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(link.holding());
}

TEST(SeamJob, NoSelectionReleasesRightAfterTheContext) {
  ulo_test::PausedClock clock(true);
  ulo::log::Capture log;
  auto app = std::make_shared<ulo_test::FakeApp>();
  auto [link, rx] = link::new_link_queue();
  link::ReleaseGuard guard = link.hold(kContextHold);
  link.send(link::LinkFrame::audio({7}));
  bool upload_called = false;
  seam::SeamProbes probes;
  probes.selection = [] { return std::vector<std::string>{}; };
  probes.context = sample_context;
  probes.upload = [&](auto, auto, auto) {
    upload_called = true;
    return std::string("x");
  };
  // Called on the test's own thread, so everything the job does is finished when it returns and
  // try_recv is enough below.
  seam::send_seam_job(app, std::move(guard), link, TokenWatch{std::nullopt}, probes);
  // No clock movement: the release came from the job.
  auto a = rx.try_recv();
  auto c = rx.try_recv();
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*a, link::LinkFrame::audio({7}));
  EXPECT_EQ(*c, link::LinkFrame::text(kContextWire));
  EXPECT_FALSE(link.holding());
  EXPECT_FALSE(upload_called);
  EXPECT_TRUE(app->events_named("ulo:line").empty());
  EXPECT_TRUE(ulo_test::has_line(log, "seam: app gedit title notes clipboard 5 chars"));
  EXPECT_FALSE(log.contains("hello"));  // the clipboard's content is never logged
}

TEST(SeamJob, ClipboardCountedAfterTheCut) {
  ulo_test::PausedClock clock(true);
  ulo::log::Capture log;
  auto [link, rx] = link::new_link_queue();
  seam::SeamProbes probes;
  probes.selection = [] { return std::vector<std::string>{}; };
  probes.context = [] {
    seam::SeamContext c;
    // One scalar over the limit, two bytes each: 40,002 bytes before the cut and 40,000 after it.
    for (int i = 0; i < 20001; ++i) c.clipboard += "\xC3\xA9";
    return c;
  };
  seam::send_seam_job(nullptr, link.hold(kContextHold), link, TokenWatch{std::nullopt}, probes);
  // The program and title are empty, which leaves two spaces in a row in the expected line.
  EXPECT_TRUE(ulo_test::has_line(log, "seam: app  title  clipboard 20000 chars"));
  auto f = rx.try_recv();
  ASSERT_TRUE(f && f->text_ptr());
  EXPECT_EQ(f->text_ptr()->size(),
            std::string(
                R"({"type":"context","clipboard":"","app":"","title":"","field":"","style":"","gate":true,"zone":""})")
                    .size() +
                40000);
}

// A failure in one probe costs only that probe's part: the context frame still goes out after a
// throwing probe or upload. Only a context that can't be encoded is left out, and the audio is
// released even then.
TEST(SeamJob, EveryWayOutReleases) {
  ulo_test::PausedClock clock(true);
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> selection;
    std::function<seam::SeamContext()> context;
    std::function<std::string(std::vector<std::filesystem::path>, App, TokenWatch)> upload;
    bool context_sent;
    const char* logged;
  } cases[] = {
      {"context probe throws", [] { return std::vector<std::string>{}; },
       []() -> seam::SeamContext { throw std::runtime_error("probe broke"); }, nullptr, true,
       "reading the seam: probe broke"},
      {"selection probe throws", []() -> std::vector<std::string> { throw std::runtime_error("no shell"); },
       sample_context, nullptr, true, "reading the file selection: no shell"},
      {"upload throws", [] { return std::vector<std::string>{"/x"}; }, sample_context,
       [](auto, auto, auto) -> std::string { throw std::runtime_error("gone"); }, true,
       "uploading the selected files: gone"},
      {"writer fails", [] { return std::vector<std::string>{}; },
       [] {
         seam::SeamContext c;
         // The byte FF can't occur in UTF-8, so the JSON writer refuses the title.
         c.title = "\xFF";
         return c;
       },
       nullptr, false, "encoding the seam: "},
  };
  for (auto& c : cases) {
    // A fresh capture and queue for each case, so that a message or frame of one case can't
    // satisfy the next.
    ulo::log::Capture log;
    auto [link, rx] = link::new_link_queue();
    link::ReleaseGuard guard = link.hold(kContextHold);
    link.send(link::LinkFrame::audio({1}));
    // Filled by position: selection, context, upload. A null upload becomes an empty function,
    // which would throw if it were called.
    seam::SeamProbes probes{c.selection, c.context, c.upload};
    seam::send_seam_job(nullptr, std::move(guard), link, TokenWatch{std::nullopt}, probes);
    auto a = rx.try_recv();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(*a, link::LinkFrame::audio({1})) << c.name;
    auto ctx = rx.try_recv();
    EXPECT_EQ(ctx.has_value(), c.context_sent) << c.name;
    EXPECT_FALSE(link.holding()) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
}

// The receiver is destroyed while the hold is still in place. The job must then return normally
// although its context has nowhere to go. The upload probe can stay unset because nothing is
// selected.
TEST(SeamJob, LinkGoneDropsSilently) {
  ulo_test::PausedClock clock(true);
  auto [link, rx] = link::new_link_queue();
  link::ReleaseGuard guard = link.hold(kContextHold);
  { auto gone = std::move(rx); }
  seam::SeamProbes probes;
  probes.selection = [] { return std::vector<std::string>{}; };
  probes.context = sample_context;
  seam::send_seam_job(nullptr, std::move(guard), link, TokenWatch{std::nullopt}, probes);
  EXPECT_TRUE(link.is_closed());
}
