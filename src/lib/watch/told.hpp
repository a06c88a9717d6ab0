#pragma once
// The rules of a reply the server tells unasked on the watch socket, as one pure step over what
// one connection knows of it: the first piece is offered to the main loop, which takes it (and
// stamps it with a turn's generation) or not; a reply taken goes on to the loop piece by piece,
// its audio to the page, until "finished"; a reply not taken is dropped whole until then.
//
//   auto [next, effects] = told_step(std::move(told), told_ev::Reply{"Hello"});
//   for (auto& e : effects) ...   // Offer, Reply, Audio, AudioStarted or Finished
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ulo_lib {

struct ToldState {
  std::optional<std::uint64_t> gen;  // the generation of the reply being told, once taken
  bool refused = false;              // the reply under way was not taken: dropped until finished
  bool audio_started = false;        // its first audio went to the page
};

namespace told_ev {
// A reply piece, an audio message, "finished" from the server.
struct Reply {
  std::string text;
};
struct Audio {};
struct Finished {};
// The main loop's answer to an offer: taken with this generation, or not.
struct Taken {
  std::uint64_t gen = 0;
};
struct NotTaken {};
// The connection ended.
struct Closed {};
}  // namespace told_ev
using ToldEvent =
    std::variant<told_ev::Reply, told_ev::Audio, told_ev::Finished, told_ev::Taken, told_ev::NotTaken, told_ev::Closed>;

namespace told_fx {
// Offer this first piece to the main loop and step its answer.
struct Offer {
  std::string text;
};
// To the main loop, stamped with the reply's generation.
struct Reply {
  std::string text;
  std::uint64_t gen = 0;
};
struct AudioStarted {
  std::uint64_t gen = 0;
};
struct Finished {
  std::uint64_t gen = 0;
};
// The audio message to the page, stamped with the reply's generation.
struct Audio {
  std::uint64_t gen = 0;
};
}  // namespace told_fx
using ToldEffect =
    std::variant<told_fx::Offer, told_fx::Reply, told_fx::AudioStarted, told_fx::Finished, told_fx::Audio>;

struct ToldStep {
  ToldState state;
  std::vector<ToldEffect> effects;
};

ToldStep told_step(ToldState state, ToldEvent event);

}  // namespace ulo_lib
