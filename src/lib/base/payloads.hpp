#pragma once
// The JSON payloads of the "ulo:" events, written compact with their members in a fixed order.
// The gate's records ("ulo:pending", "ulo:dev") are written by core/gate_records.hpp. Which event
// carries which payload: lib/base/page_events.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/turn/turn.hpp"

namespace ulo_lib::payload {

// {"state":"needs-you"}
std::string state(turn::Presence p);
// {"mode":"record"}
std::string mode(const turn::Mode& m);
// {"inside":true}
std::string inside(bool in);
// {"gen":7,"data":"..."}
std::string audio_chunk(std::uint64_t gen, std::string_view data_base64);
// {"data":"...","rate":48000}
std::string mic_chunk(std::string_view data_base64, std::uint32_t rate);
// {"gen":7}
std::string generation(std::uint64_t gen);
// {"kind":"reply","text":"..."}; {"kind":"gate-done"}
std::string signal(const turn::TurnSignal& s);
// {"running":true,"line":"..."}; the line left out when none.
std::string task(bool running, const std::optional<std::string>& line);
// {"text":"..."}
std::string text(std::string_view t);
// The server's line records, each object's members in ascending key order.
std::string lines(const nlohmann::json& records);
// null
std::string null();
// {"size":54}
std::string size(std::uint32_t s);
// {"on":true}
std::string compact(bool on);

}  // namespace ulo_lib::payload
