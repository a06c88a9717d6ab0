// Link handle and frame holding: queue order with and without holds, the timer's weak references.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <thread>

#include "link/frames.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

using namespace ulo_lib::link;
using namespace std::chrono_literals;
namespace rt = ulo::rt;

namespace {

using ulo_test::PausedClock;

// Everything queued so far, as the link's task would take it.
std::vector<LinkFrame> drain(rt::Receiver<LinkFrame>& rx) {
  std::vector<LinkFrame> out;
  while (auto f = rx.try_recv()) out.push_back(std::move(*f));
  return out;
}

LinkFrame text(std::string t) { return LinkFrame::text(std::move(t)); }
LinkFrame audio(std::int16_t v) { return LinkFrame::audio({v, v}); }

// Waits until the hold timers started since `tasks` were counted have run and ended (a hold's
// timer is a task of the runtime).
void settle(std::size_t tasks) { ASSERT_TRUE(ulo_test::wait_tasks_done(tasks)) << "a hold's timer did not end"; }

}  // namespace

TEST(LinkFrame, ToMessageWritesLittleEndianSamplesAndTextAsIs) {
  auto m = LinkFrame::audio({1, -2}).to_message();
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, std::string("\x01\x00\xFE\xFF", 4));
  auto e = LinkFrame::audio({}).to_message();
  EXPECT_TRUE(e.binary);
  EXPECT_TRUE(e.data.empty());
  auto t = LinkFrame::text(R"({"type":"end"})").to_message();
  EXPECT_FALSE(t.binary);
  EXPECT_EQ(t.data, R"({"type":"end"})");
  auto x = LinkFrame::audio({32767, -32768, 256}).to_message();
  EXPECT_EQ(x.data, std::string("\xFF\x7F\x00\x80\x00\x01", 6));
}

// The turn's start: the context is ready after 200 ms of speech; everything sent before it
// stays ahead of it, and nothing reaches the queue while the hold is on.
TEST(LinkHandle, ContextAt200msGoesOutBehindTheAnnouncementAndAudioSentBeforeIt) {
  PausedClock clock;
  auto [link, rx] = new_link_queue();
  link.send(text("before"));
  const auto tasks = rt::live_tasks();
  std::optional<ReleaseGuard> guard = link.hold(3000ms);
  link.send(text(R"({"type":"audio","rate":48000})"));
  link.send(audio(1));
  link.send(audio(2));
  EXPECT_EQ(drain(rx), std::vector<LinkFrame>{text("before")});
  rt::advance(200ms);
  link.send(text("context"));  // the seam job: context first, then its guard goes
  guard.reset();
  link.send(audio(3));
  EXPECT_EQ(drain(rx), (std::vector<LinkFrame>{text(R"({"type":"audio","rate":48000})"), audio(1), audio(2),
                                               text("context"), audio(3)}));
  // The timer's later release finds no hold: nothing moves.
  rt::advance(3s);
  settle(tasks);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(LinkHandle, ContextAt4sFollowsTheFramesReleasedAt3s) {
  PausedClock clock;
  auto [link, rx] = new_link_queue();
  const auto tasks = rt::live_tasks();
  const auto sleeps = rt::pending_sleeps();
  auto guard = link.hold(3000ms);
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeps));  // the timer waits on the clock
  link.send(audio(1));
  link.send(audio(2));
  rt::advance(2999ms);
  // Not yet due: the timer still sleeps, so nothing can have been released.
  EXPECT_GT(rt::pending_sleeps(), sleeps);
  EXPECT_EQ(rt::live_tasks(), tasks + 1);
  EXPECT_TRUE(drain(rx).empty());
  rt::advance(1ms);
  settle(tasks);
  EXPECT_FALSE(link.holding());
  link.send(audio(3));
  rt::advance(1s);
  link.send(text("context"));
  guard.reset();
  EXPECT_EQ(drain(rx), (std::vector<LinkFrame>{audio(1), audio(2), audio(3), text("context")}));
}

TEST(LinkHandle, SecondHoldDiscardsTheFirstsFramesAndTheFirstTimerReleasesIt) {
  PausedClock clock;
  auto [link, rx] = new_link_queue();
  const auto tasks = rt::live_tasks();
  auto g1 = link.hold(3000ms);
  link.send(audio(1));
  rt::advance(2s);
  auto g2 = link.hold(3000ms);
  link.send(audio(2));
  rt::advance(1s);    // the first hold's timer wakes and releases whatever hold is on
  settle(tasks + 1);  // the second's timer still sleeps
  EXPECT_EQ(drain(rx), std::vector<LinkFrame>{audio(2)});
  EXPECT_FALSE(link.holding());
}

TEST(LinkHandle, ReleaseWithoutHoldAndGuardAfterTimerChangeNothing) {
  PausedClock clock;
  auto [link, rx] = new_link_queue();
  link.release();
  link.send(audio(1));
  {
    const auto tasks = rt::live_tasks();
    auto g = link.hold(1000ms);
    link.send(audio(2));
    rt::advance(1s);
    settle(tasks);
    link.send(audio(3));
  }
  EXPECT_EQ(drain(rx), (std::vector<LinkFrame>{audio(1), audio(2), audio(3)}));
}

TEST(LinkHandle, TimerKeepsNeitherTheQueueOpenNorTheHeldListAlive) {
  PausedClock clock;
  auto [link, rx] = new_link_queue();
  std::weak_ptr<HeldFrames> held = link.held();
  const auto tasks = rt::live_tasks();
  {
    auto g = link.hold(3000ms);
    link.send(audio(1));
    // Dropping the guard releases; dropping the last handle ends the queue at once.
  }
  link = LinkHandle();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(drain(rx), std::vector<LinkFrame>{audio(1)});
  EXPECT_TRUE(rx.is_ended());
  rt::advance(3s);  // the timer wakes, finds nothing, does nothing
  settle(tasks);
}

TEST(LinkHandle, FramesForAnEndedLinkDisappearQuietly) {
  auto [link, rx] = new_link_queue();
  rx.close();
  EXPECT_TRUE(link.is_closed());
  link.send(audio(1));
  auto g = link.hold(1000ms);
  link.send(audio(2));  // still collected while held ...
  g.reset();            // ... and dropped at release
  EXPECT_FALSE(link.holding());
}

// Many threads sending while holds come and go: each sender's frames keep their order.
TEST(LinkHandle, ConcurrentSendersKeepTheirOrderAcrossHolds) {
  auto [link, rx] = new_link_queue();
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&, t, h = link] {
      for (int i = 0; i < 300; ++i)
        h.send(LinkFrame::audio({static_cast<std::int16_t>(t), static_cast<std::int16_t>(i)}));
    });
  for (int k = 0; k < 50; ++k) {
    auto g = link.hold(10s);
    std::this_thread::sleep_for(100us);
  }
  for (auto& t : ts) t.join();
  std::vector<int> last(3, -1);
  int n = 0;
  for (auto& f : drain(rx)) {
    auto& s = std::get<LinkFrame::Audio>(f.value).samples;
    EXPECT_EQ(s[1], last[s[0]] + 1);
    last[s[0]] = s[1];
    ++n;
  }
  // A hold started while another was on discards nothing here: each one is released first.
  EXPECT_EQ(n, 900);
}
