// When the round window gives its view a fresh backing store: sequences of draws, sizes and
// timers, and what the window is told to do after each.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/store_refresh.hpp"

namespace pf = ulo::platform;
using SR = pf::StoreRefresh;

namespace {

constexpr SR::Slot kRefresh = SR::Slot::refresh, kSettle = SR::Slot::settle, kMoving = SR::Slot::moving;

const char* name(SR::Slot s) {
  switch (s) {
    case SR::Slot::refresh: return "refresh";
    case SR::Slot::settle: return "settle";
    case SR::Slot::moving: return "moving";
  }
  return "?";
}

const char* name(SR::Call c) {
  switch (c) {
    case SR::Call::repaints: return "repaints";
    case SR::Call::confirm: return "confirm";
    case SR::Call::figure: return "figure";
    case SR::Call::flip: return "flip";
  }
  return "?";
}

// "cancel refresh; new size; refresh 300 repaints": what the window does, in its order.
std::string describe(const SR::Steps& steps) {
  std::vector<std::string> parts;
  for (SR::Slot s : steps.cancel) parts.push_back(std::string("cancel ") + name(s));
  if (steps.new_size) parts.emplace_back("new size");
  for (const SR::Arm& a : steps.arm)
    parts.push_back(std::string(name(a.slot)) + " " + std::to_string(a.delay_ms) + " " + name(a.call));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

struct Event {
  enum class What { whole, part, unclipped, size, fire, figure, loaded, stop } what;
  std::int64_t at_ms = 0;
  pf::PaintRect rect{};
  SR::Slot slot = kRefresh;
  const char* want = "";
};

constexpr pf::PaintRect kView{0, 0, 800, 600};

Event whole(std::int64_t ms, const char* want) { return {Event::What::whole, ms, kView, kRefresh, want}; }
Event part(pf::PaintRect r, std::int64_t ms, const char* want) { return {Event::What::part, ms, r, kRefresh, want}; }
Event unclipped(std::int64_t ms, const char* want) { return {Event::What::unclipped, ms, {}, kRefresh, want}; }
Event size(int height) { return {Event::What::size, 0, {0, 0, 800, height}, kRefresh, ""}; }
Event fire(SR::Slot s, std::int64_t ms, const char* want) { return {Event::What::fire, ms, {}, s, want}; }
Event figure(pf::PaintRect r) { return {Event::What::figure, 0, r, kRefresh, ""}; }
Event loaded() { return {Event::What::loaded, 0, {}, kRefresh, ""}; }
Event stop(const char* want) { return {Event::What::stop, 0, {}, kRefresh, want}; }

struct Case {
  const char* what;
  std::vector<Event> events;
};

void run(const Case& c) {
  SR store;
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    const Event& e = c.events[i];
    const std::int64_t us = e.at_ms * 1000;
    SR::Steps steps;
    switch (e.what) {
      case Event::What::whole: steps = store.drawn(e.rect, true, us); break;
      case Event::What::part: steps = store.drawn(e.rect, false, us); break;
      case Event::What::unclipped: steps = store.drawn(std::nullopt, false, us); break;
      case Event::What::size: store.sized(e.rect.width, e.rect.height); break;
      case Event::What::fire: steps = store.fired(e.slot, us); break;
      case Event::What::figure: store.set_figure(e.rect); break;
      case Event::What::loaded: store.loaded(); break;
      case Event::What::stop: steps = store.stop(); break;
    }
    EXPECT_EQ(describe(steps), e.want) << c.what << ", event " << i << " (at " << e.at_ms << " ms)";
  }
}

// The ulo at rest, breathing by a pixel, the bars grown about its centre, thrown to the right; a
// box above it, placed again a pixel higher at the next height.
constexpr pf::PaintRect kUlo{1140, 600, 90, 90}, kBreath{1141, 599, 89, 91}, kBars{1100, 560, 170, 170};
constexpr pf::PaintRect kThrown10{1150, 600, 90, 90}, kThrown20{1160, 600, 90, 90};
constexpr pf::PaintRect kBox{840, 470, 420, 230}, kBoxAgain{840, 469, 420, 230};
constexpr pf::PaintRect kFigureArea{1130, 590, 110, 110};

TEST(StoreRefresh, RepaintsAndNewSizesArmTheirRefreshes) {
  const Case cases[] = {
      {"a burst of repaints in place: one refresh 300 ms after its first, confirmed once",
       {size(600), whole(0, ""), part(kUlo, 10, "refresh 300 repaints"), part(kBreath, 26, ""), part(kUlo, 42, ""),
        fire(kRefresh, 310, "new size"), size(601), whole(330, "refresh 300 confirm"), fire(kRefresh, 630, "new size"),
        size(600), whole(650, "")}},
      {"a repaint that changed place: the settle 50 ms later; growing about its centre starts no spell",
       {size(600), whole(0, ""), part(kUlo, 10, "refresh 300 repaints"), part(kBars, 26, "settle 50 repaints"),
        part(kBreath, 42, ""), fire(kSettle, 76, "cancel refresh; new size"), size(601),
        whole(90, "refresh 300 confirm")}},
      {"the page coming up: whole draws before its first repaint in part ask for nothing, that one starts the rules",
       {size(600), whole(0, ""), whole(200, ""), whole(400, ""), size(601), whole(600, ""), whole(900, ""),
        part(kUlo, 1000, "refresh 300 repaints"), part(kBreath, 1016, ""), whole(1200, "settle 50 repaints")}},
      {"once the page repainted in part (that timer dropped), whole draws: the first after a new size and a second "
       "within 100 ms show the fresh store",
       {part(kUlo, 0, "refresh 300 repaints"), stop("cancel refresh"), size(600), whole(0, ""), whole(60, ""),
        whole(150, "refresh 300 repaints; settle 50 repaints"),
        fire(kSettle, 200, "cancel refresh; new size"), size(601), whole(220, "refresh 300 confirm"),
        // Something partial between: the next whole draw is laid over the store.
        part(kUlo, 230, ""), whole(250, "settle 50 repaints"), fire(kSettle, 300, "cancel refresh; new size"),
        // The same size again is no new size.
        size(601), whole(320, "refresh 300 repaints; settle 50 repaints")}},
      {"a box shown and removed once the page has loaded, each drawn whole before anything in part: one refresh "
       "a second after the first, confirmed once",
       {size(600), whole(0, ""), whole(200, ""), loaded(), whole(400, "refresh 1000 repaints"), whole(450, ""),
        fire(kRefresh, 1400, "new size"), size(601), whole(1420, "refresh 300 confirm"), whole(1460, ""),
        fire(kRefresh, 1720, "new size"), size(600), whole(1740, ""), whole(2200, "refresh 1000 repaints")}},
      {"the load ends soon after the first fresh store: a whole draw then is the page's own",
       {size(600), whole(0, ""), loaded(), whole(40, "refresh 1000 repaints")}},
      {"the resting figure in place: a refresh once its band is 2 px, with no confirm",
       {figure(kFigureArea), size(600), whole(0, ""), part(kUlo, 10, ""), part({1141, 601, 88, 88}, 26, ""),
        part({1142, 602, 86, 86}, 42, "refresh 300 figure"), part({1141, 601, 88, 88}, 58, ""),
        fire(kRefresh, 342, "new size"), size(601), whole(360, ""),
        // The figure painted where it was before the refresh is not the box placed again.
        part(kUlo, 370, "")}},
      {"the box placed again after a fresh store: laid over it once, refreshed a second later",
       {size(600), whole(0, ""), part(kBox, 10, "refresh 300 repaints"), fire(kRefresh, 310, "new size"), size(601),
        whole(330, "refresh 300 confirm"), part(kBoxAgain, 340, ""), fire(kRefresh, 630, "new size"), size(600),
        whole(650, ""), part(kBox, 660, "refresh 1000 figure"), part(kBox, 676, ""),
        fire(kRefresh, 1660, "new size"), size(601), whole(1680, "")}},
  };
  for (const auto& c : cases) run(c);
}

// A repaint whose centre moved starts a spell of 100 ms in which every draw is followed by a new
// size at once; the last repaint outlives those refreshes, so one still moving on the next store
// extends the spell, and a refresh follows 300 ms after the last new size.
TEST(StoreRefresh, WhileARepaintKeepsMovingEveryDrawIsFollowedByANewSize) {
  const Case cases[] = {
      {"a throw",
       {size(600), whole(0, ""), part(kUlo, 10, "refresh 300 repaints"),
        part(kThrown10, 26, "settle 50 repaints; moving 0 flip"),
        fire(kMoving, 27, "cancel refresh; cancel settle; new size; refresh 300 repaints"), size(601),
        whole(40, "moving 0 flip"), fire(kMoving, 41, "cancel refresh; new size; refresh 300 repaints"), size(600),
        whole(50, "moving 0 flip"),
        // Compared with the repaint before the refreshes: it moved on; one flip is due already.
        part(kThrown20, 60, "settle 50 repaints"),
        fire(kMoving, 61, "cancel refresh; cancel settle; new size; refresh 300 repaints"), size(601),
        whole(75, "moving 0 flip"), fire(kMoving, 76, "cancel refresh; new size; refresh 300 repaints"), size(600),
        whole(90, "moving 0 flip"), fire(kMoving, 91, "cancel refresh; new size; refresh 300 repaints"), size(601),
        part(kThrown20, 100, "moving 0 flip"), fire(kMoving, 101, "cancel refresh; new size; refresh 300 repaints"),
        size(600),
        // Past the first spell's end, within the second's.
        whole(140, "moving 0 flip"), fire(kMoving, 141, "cancel refresh; new size; refresh 300 repaints"),
        size(601), whole(170, ""), fire(kRefresh, 441, "new size"), size(600), whole(460, "refresh 300 confirm")}},
      {"a draw with nothing to draw in a spell, and the window going",
       {size(600), whole(0, ""), part(kUlo, 10, "refresh 300 repaints"),
        part(kThrown10, 26, "settle 50 repaints; moving 0 flip"),
        fire(kMoving, 27, "cancel refresh; cancel settle; new size; refresh 300 repaints"), unclipped(30, "moving 0 flip"),
        stop("cancel refresh; cancel moving"), fire(kMoving, 31, "")}},
      {"breathing and growing in place start no spell",
       {size(600), whole(0, ""), part(kUlo, 10, "refresh 300 repaints"), part(kBreath, 26, ""),
        part(kBars, 42, "settle 50 repaints"), part(kUlo, 58, ""), unclipped(60, "")}},
  };
  for (const auto& c : cases) run(c);
}

}  // namespace
