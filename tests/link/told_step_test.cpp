/*
 * Checks how a told reply is carried from its first piece to its end, by giving `told_step` a
 * state and an event and comparing the effects and state it returns. The first piece is offered,
 * and the answer decides whether later pieces and audio go on stamped with a generation or are
 * dropped until Finished. Effects are turned into short strings so that a whole list, order
 * included, compares at once. One test checks single steps from a table, and the other carries the
 * state through a run of events.
 */
#include <gtest/gtest.h>

#include "lib/watch/told.hpp"
#include "runtime/overloaded.hpp"

using namespace ulo_lib;

namespace {

// There is no catch-all, so an effect type added to the variant stops the build until it is given
// a text here. An offer prints no generation because none has been published for it yet.
std::string show(const ToldEffect& fx) {
  return std::visit(ulo::rt::overloaded{
                        [](const told_fx::Offer& o) { return "offer:" + o.text; },
                        [](const told_fx::Reply& r) { return "reply:" + r.text + "@" + std::to_string(r.gen); },
                        [](const told_fx::AudioStarted& a) { return "audio-started@" + std::to_string(a.gen); },
                        [](const told_fx::Finished& f) { return "finished@" + std::to_string(f.gen); },
                        [](const told_fx::Audio& a) { return "audio@" + std::to_string(a.gen); },
                    },
                    fx);
}

std::vector<std::string> shown(const std::vector<ToldEffect>& fx) {
  std::vector<std::string> out;
  for (const auto& e : fx) out.push_back(show(e));
  return out;
}

// Also the state while an offer waits for its answer: the "first piece offered" row starts and
// ends here.
ToldState none() { return {}; }
// The values are given by position as gen, refused, audio_started. Swapping the two bools in
// `ToldState` would still compile and change what the rows mean.
ToldState taken(std::uint64_t gen, bool audio_started = false) { return {gen, false, audio_started}; }
ToldState refused() { return {std::nullopt, true, false}; }

}  // namespace

TEST(ToldStep, EveryStateAndEvent) {
  struct Row {
    std::string name;
    ToldState from;
    ToldEvent event;
    std::vector<std::string> effects;
    ToldState to;
  };
  // The "closed while told" row writes its end state out because no helper fits: Closed clears the
  // generation but leaves `audio_started` set, where Finished resets all three fields.
  const std::vector<Row> rows = {
      // A reply's first piece is offered; once taken its pieces go on stamped.
      {"first piece offered", none(), told_ev::Reply{"a"}, {"offer:a"}, none()},
      {"taken", none(), told_ev::Taken{41}, {}, taken(41)},
      {"not taken", none(), told_ev::NotTaken{}, {}, refused()},
      {"next piece stamped", taken(41), told_ev::Reply{"b"}, {"reply:b@41"}, taken(41)},
      {"a piece not taken is dropped", refused(), told_ev::Reply{"b"}, {}, refused()},
      // Audio goes to the page only for a reply taken; the loop hears of the first.
      {"audio without a reply", none(), told_ev::Audio{}, {}, none()},
      {"audio of a reply not taken", refused(), told_ev::Audio{}, {}, refused()},
      {"first audio", taken(41), told_ev::Audio{}, {"audio@41", "audio-started@41"}, taken(41, true)},
      {"later audio", taken(41, true), told_ev::Audio{}, {"audio@41"}, taken(41, true)},
      // Finished ends the reply and starts the next afresh.
      {"finished a reply taken", taken(41, true), told_ev::Finished{}, {"finished@41"}, none()},
      {"finished a reply not taken", refused(), told_ev::Finished{}, {}, none()},
      {"finished with nothing told", none(), told_ev::Finished{}, {}, none()},
      // A connection that ends finishes the reply taken for the loop.
      {"closed while told", taken(7, true), told_ev::Closed{}, {"finished@7"}, {std::nullopt, false, true}},
      {"closed with nothing told", refused(), told_ev::Closed{}, {}, refused()},
  };
  for (const auto& row : rows) {
    auto step = told_step(row.from, row.event);
    EXPECT_EQ(shown(step.effects), row.effects) << row.name;
    // The fields are compared one at a time, so a failure shows which one is wrong.
    EXPECT_EQ(step.state.gen, row.to.gen) << row.name;
    EXPECT_EQ(step.state.refused, row.to.refused) << row.name;
    EXPECT_EQ(step.state.audio_started, row.to.audio_started) << row.name;
  }
}

TEST(ToldStep, AReplyNotTakenIsDroppedWholeUntilFinished) {
  ToldState s;
  std::vector<std::string> all;
  auto run = [&](ToldEvent ev) {
    // The returned state replaces the old one, so each event meets what the one before it left.
    auto step = told_step(std::move(s), std::move(ev));
    s = std::move(step.state);
    for (auto& e : shown(step.effects)) all.push_back(e);
  };
  run(told_ev::Reply{"a"});
  run(told_ev::NotTaken{});
  run(told_ev::Reply{"b"});
  run(told_ev::Audio{});
  run(told_ev::Finished{});
  // Finished has cleared the refusal, so this piece is offered like a first one.
  run(told_ev::Reply{"c"});
  run(told_ev::Taken{42});
  run(told_ev::Reply{"d"});
  run(told_ev::Audio{});
  run(told_ev::Audio{});
  run(told_ev::Finished{});
  // The reply has ended, so this audio adds nothing and the list stops at "finished@42".
  run(told_ev::Audio{});
  EXPECT_EQ(all, (std::vector<std::string>{"offer:a", "offer:c", "reply:d@42", "audio@42", "audio-started@42",
                                           "audio@42", "finished@42"}));
}
