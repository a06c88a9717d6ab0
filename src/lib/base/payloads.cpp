/*
 * Turns typed values into the compact JSON strings that the windows receive with each event. Each
 * writer is independent and keeps no state: most fill an object member by member and dump it,
 * while the record list is passed through and the null payload is a fixed text. The string goes to
 * the application handle's emit together with the matching event name.
 */
#include "lib/base/payloads.hpp"

#include "runtime/json.hpp"

namespace ulo_lib::payload {

namespace json = ulo::json;

std::string state(turn::Presence p) {
  auto o = json::object();
  json::put(o, "state", std::string(turn::presence_name(p)));
  return json::dump(o);
}

std::string mode(const turn::Mode& m) {
  auto o = json::object();
  json::put(o, "mode", std::string(turn::mode_name(m)));
  return json::dump(o);
}

std::string inside(bool in) {
  auto o = json::object();
  json::put(o, "inside", in);
  return json::dump(o);
}

// The members are put in the documented order, generation first, then the data, which is copied in
// as given without being checked or encoded here.
std::string audio_chunk(std::uint64_t gen, std::string_view data_base64) {
  auto o = json::object();
  json::put(o, "gen", gen);
  json::put(o, "data", std::string(data_base64));
  return json::dump(o);
}

std::string mic_chunk(std::string_view data_base64, std::uint32_t rate) {
  auto o = json::object();
  json::put(o, "data", std::string(data_base64));
  json::put(o, "rate", rate);
  return json::dump(o);
}

std::string generation(std::uint64_t gen) {
  auto o = json::object();
  json::put(o, "gen", gen);
  return json::dump(o);
}

std::string signal(const turn::TurnSignal& s) {
  auto o = json::object();
  json::put(o, "kind", std::string(turn::signal_kind(s)));
  std::visit(
      [&](const auto& v) {
        // Alternatives without a text member would not compile if v.text were named
        // unconditionally; for them the object ends after "kind".
        if constexpr (requires { v.text; }) json::put(o, "text", v.text);
      },
      s);
  return json::dump(o);
}

std::string task(bool running, const std::optional<std::string>& line) {
  auto o = json::object();
  json::put(o, "running", running);
  json::put(o, "line", line);
  return json::dump(o);
}

std::string text(std::string_view t) {
  auto o = json::object();
  json::put(o, "text", std::string(t));
  return json::dump(o);
}

// Anything that is not an array, such as null or a single object, becomes [], so the page can rely
// on getting a list.
std::string lines(const nlohmann::json& records) {
  // nlohmann::json keeps object members sorted by key: each record comes out in ascending order.
  return json::dump(records.is_array() ? records : nlohmann::json::array());
}

// The four-letter JSON literal, since an empty string would not parse as JSON.
std::string null() { return "null"; }

// With a single member, the key sorting of nlohmann::json cannot change the output.
std::string size(std::uint32_t s) {
  nlohmann::json o = nlohmann::json::object();
  o["size"] = s;
  return json::dump(o);
}

std::string compact(bool on) {
  nlohmann::json o = nlohmann::json::object();
  o["on"] = on;
  return json::dump(o);
}

}  // namespace ulo_lib::payload
