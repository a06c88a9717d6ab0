#pragma once
// The link-event bridge: one task per link session that carries out each event's route
// (lib/core/link_route.hpp): `Msg` stamped with the session's generation, window events sent at
// once, failures reported.
#include <cstdint>
#include <string>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "lib/core/link_route.hpp"
#include "link/protocol.hpp"
#include "runtime/async.hpp"
#include "runtime/channel.hpp"

namespace ulo_lib {

// Reads the events until `Finished` or `Failed` was forwarded, or the queue closes (then one
// "stream failed" with reason "dropped" and `Failed` "connection to the server was lost").
ulo::rt::Task<void> forward_link_events(App app, ulo::rt::Receiver<link::LinkEvent> events, std::string mode_name,
                                        MsgSender tx, std::uint64_t gen);

// The user's text for a failed link: "signed out by the server: {body}" for a 401 (and the
// session keeper is woken), "{chain} ({status} {body})" for another refusal, else the chain.
std::string link_failure_text(AppHandle& app, const ulo::Error& error);

}  // namespace ulo_lib
