// The rules of a told reply on the watch socket.
#include "lib/watch/told.hpp"

#include <utility>

#include "runtime/overloaded.hpp"

namespace ulo_lib {

ToldStep told_step(ToldState state, ToldEvent event) {
  ToldStep out{std::move(state), {}};
  ToldState& s = out.state;
  auto& fx = out.effects;
  std::visit(ulo::rt::overloaded{
                 [&](told_ev::Reply& r) {
                   // An offer changes no state, so its answer must be stepped before the next
                   // piece, or that piece would be offered as well. A refused reply gives no
                   // effect.
                   if (s.gen) fx.emplace_back(told_fx::Reply{std::move(r.text), *s.gen});
                   else if (!s.refused) fx.emplace_back(told_fx::Offer{std::move(r.text)});
                 },
                 [&](const told_ev::Audio&) {
                   if (!s.gen) return;
                   fx.emplace_back(told_fx::Audio{*s.gen});
                   // Sent once per reply, after the audio itself: two audio events at generation 7
                   // give Audio{7}, AudioStarted{7}, Audio{7}.
                   if (!s.audio_started) {
                     s.audio_started = true;
                     fx.emplace_back(told_fx::AudioStarted{*s.gen});
                   }
                 },
                 [&](const told_ev::Finished&) {
                   // The exchange reads the generation and clears it in one go. A refused reply
                   // has none, so its end only lifts the refusal and the next piece can be
                   // offered.
                   if (s.gen) fx.emplace_back(told_fx::Finished{*std::exchange(s.gen, std::nullopt)});
                   s.refused = false;
                   s.audio_started = false;
                 },
                 [&](const told_ev::Taken& t) { s.gen = t.gen; },
                 [&](const told_ev::NotTaken&) { s.refused = true; },
                 // What was told is over for the loop; the next connection starts afresh.
                 [&](const told_ev::Closed&) {
                   if (s.gen) fx.emplace_back(told_fx::Finished{*std::exchange(s.gen, std::nullopt)});
                 },
             },
             event);
  return out;
}

}  // namespace ulo_lib
