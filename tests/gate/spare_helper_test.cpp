// The voice model's helper started ahead: the rule of when one is started, handed to a turn,
// kept and let go, and the holder that carries it out with real processes (a shell that answers
// as a ready helper does).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <vector>

#include "gate/spare_helper.hpp"
#include "support/eventually.hpp"
#include "support/paused_clock.hpp"

using namespace ulo_lib::gate;
using namespace std::chrono_literals;
namespace rt = ulo::rt;
using ulo_test::eventually;

namespace {

// Checks the rule and its holder apart. spare_step is a pure function of state, moment and time,
// so the first tests feed it invented instants counted from T0 and compare the state and move it
// gives. The later tests drive a SpareHelper with shell processes: turn_ended() has a helper
// started, take() hands over that one or a fresh one, and quit() ends the keeping. Since the start
// is not finished when turn_ended() returns, they poll holds() before going on.
const rt::Clock::time_point T0 = rt::Clock::time_point{} + 1000s;

// One call of spare_step and what it must give. In a move the flags stand in the order drop, take,
// start, followed by the time of the next look, if one is wanted.
struct Row {
  const char* name;
  SpareState before;
  SpareMoment moment;
  rt::Clock::duration at;  // after T0
  SpareState after;
  SpareMove move;
};

std::optional<rt::Clock::time_point> at(rt::Clock::duration d) { return T0 + d; }

}  // namespace

TEST(SpareRule, StartsAtATurnsEndHandsItToTheNextTurnAndLetsItGoWhenItsTimeIsUp) {
  const SpareState none{};
  const SpareState held{true, T0 + 60s, false};
  const SpareState quitting{false, {}, true};
  // Being kept longer means counting again from the new moment: a turn's end at 30 s moves the
  // limit to 30 + 60 = 90 s. At exactly 60 s a turn may still take the helper, while a look lets
  // it go. Taking or dropping leaves the old time in the state, so the expected states carry it
  // with held false.
  const Row rows[] = {
      {"a turn's end starts one, kept 60 s", none, SpareMoment::TurnEnded, 0s, held, {false, false, true, at(60s)}},
      {"a turn's end while one is held keeps it longer, starts none", held, SpareMoment::TurnEnded, 30s,
       {true, T0 + 90s, false}, {false, false, false, at(90s)}},
      {"a turn takes the held one", held, SpareMoment::TurnStarts, 5s, {false, T0 + 60s, false}, {false, true, false, {}}},
      {"a turn with none held starts its own", none, SpareMoment::TurnStarts, 5s, none, {}},
      {"a turn takes it up to its last moment", held, SpareMoment::TurnStarts, 60s, {false, T0 + 60s, false},
       {false, true, false, {}}},
      {"its time up, it goes", held, SpareMoment::Look, 60s, {false, T0 + 60s, false}, {true, false, false, {}}},
      {"looked at early (kept longer since), it stays", held, SpareMoment::Look, 59s, held, {false, false, false, at(60s)}},
      {"looked at with none held, nothing", none, SpareMoment::Look, 90s, none, {}},
      {"the program's end lets the held one go", held, SpareMoment::Quit, 1s, {false, T0 + 60s, true},
       {true, false, false, {}}},
      {"after the end a turn's end starts nothing", quitting, SpareMoment::TurnEnded, 1s, quitting, {}},
      {"after the end a turn starts its own", quitting, SpareMoment::TurnStarts, 1s, quitting, {}},
  };
  for (const auto& r : rows) {
    // The 60 s are passed in, so the table does not depend on kSpareKept.
    auto step = spare_step(r.before, r.moment, T0 + r.at, 60s);
    EXPECT_EQ(step.state, r.after) << r.name;
    EXPECT_EQ(step.move, r.move) << r.name;
  }
}

TEST(SpareRule, TurnsInARowEachFindOneReady) {
  // Each turn's end starts the next turn's helper: a turn never starts its own after the first.
  SpareState s;
  auto now = T0;
  int started = 0, taken = 0;
  for (int turn = 0; turn < 5; ++turn) {
    auto begin = spare_step(s, SpareMoment::TurnStarts, now);
    s = begin.state;
    taken += begin.move.take;
    now += 8s;
    auto end = spare_step(s, SpareMoment::TurnEnded, now);
    s = end.state;
    started += end.move.start;
    // Half the keeping time, so the look below comes too early to drop the helper and the next
    // turn still finds it.
    now += kSpareKept / 2;
    auto look = spare_step(s, SpareMoment::Look, now);
    EXPECT_FALSE(look.move.drop) << turn;
    s = look.state;
  }
  EXPECT_EQ(started, 5);
  // The first turn finds none held, so five are started but four taken; the fifth is still held at
  // the end.
  EXPECT_EQ(taken, 4);
  EXPECT_TRUE(s.held);
}

namespace {

// A helper that is ready at once, and the count of those started.
struct Starts {
  // Atomic because the starter may run on a thread other than the test's.
  std::atomic<int> n{0};
  // The function keeps a pointer to this object, which must therefore outlive every use of the
  // starter.
  SpareHelper::Starter starter() {
    return [this]() -> ulo::Result<StartedHelper> {
      ++n;
      // A lone R is the ready packet, so taking this helper succeeds without any model. The cat
      // keeps the shell alive until the socket closes.
      auto h = ulo::platform::HelperProcess::start("/bin/sh", {"-c", "printf R >&3 2>/dev/null; cat <&3 >/dev/null"});
      if (!h) return h.error();
      return StartedHelper{std::move(*h), "/bin/sh"};
    };
  }
};

}  // namespace

TEST(SpareHelper, ATurnsEndStartsTheNextTurnsHelperAndTheTurnTakesIt) {
  Starts starts;
  auto spare = SpareHelper::make(starts.starter(), 60s);
  // No turn has ended: the turn starts its own.
  auto first = spare->take();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(starts.n, 1);
  EXPECT_FALSE(spare->holds());

  spare->turn_ended();
  ASSERT_TRUE(eventually([&] { return spare->holds(); }));
  // One start by the first turn itself and one ahead; the next take() must leave the count at two.
  EXPECT_EQ(starts.n, 2);
  auto second = spare->take();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(starts.n, 2) << "the turn took the one started ahead";
  EXPECT_FALSE(spare->holds());
  spare->quit();
}

TEST(SpareHelper, OneThatWentMeanwhileIsReplacedByTheTurnsOwn) {
  Starts starts;
  auto spare = SpareHelper::make(
      [&]() -> ulo::Result<StartedHelper> {
        // The first one started ends before it is ready; later ones answer.
        if (starts.n++ == 0) {
          auto h = ulo::platform::HelperProcess::start("/bin/sh", {"-c", "exit 0"});
          if (!h) return h.error();
          return StartedHelper{std::move(*h), "/bin/sh"};
        }
        auto h = ulo::platform::HelperProcess::start("/bin/sh", {"-c", "printf R >&3 2>/dev/null; cat <&3 >/dev/null"});
        if (!h) return h.error();
        return StartedHelper{std::move(*h), "/bin/sh"};
      },
      60s);
  spare->turn_ended();
  // holds() is true even for a helper whose process exits at once; the loss has to be dealt with
  // in take().
  ASSERT_TRUE(eventually([&] { return spare->holds(); }));
  auto model = spare->take();
  ASSERT_TRUE(model.ok()) << model.error().message();
  // The one that ended and the turn's own replacement.
  EXPECT_EQ(starts.n, 2);
}

TEST(SpareHelper, AKeptHelperEndsWhenItsTimeIsUpAndNothingStartsAfterTheEnd) {
  Starts starts;
  ulo_test::PausedClock clock;
  auto spare = SpareHelper::make(starts.starter(), 60s);
  // Counted before turn_ended(), so that the sleep it adds can be told from those already pending.
  // Advancing the clock before that sleep exists would let its time run from a later start.
  const auto sleeping = rt::pending_sleeps();
  spare->turn_ended();
  ASSERT_TRUE(eventually([&] { return spare->holds(); }));
  ASSERT_TRUE(ulo_test::wait_sleeping(sleeping));
  rt::advance(59s);
  // Real time, which the paused clock does not follow: it gives a wrongly early drop the chance to
  // show.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(spare->holds());
  // 59 + 2 = 61 s, past the 60 s limit.
  rt::advance(2s);
  EXPECT_TRUE(eventually([&] { return !spare->holds(); }));

  spare->turn_ended();
  ASSERT_TRUE(eventually([&] { return spare->holds(); }));
  spare->quit();
  // Checked without polling: the helper must be gone when quit() returns.
  EXPECT_FALSE(spare->holds());
  spare->turn_ended();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(spare->holds());
  EXPECT_EQ(starts.n, 2);
}
