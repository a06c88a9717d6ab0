// The page's messages: what the strict reader accepts keeps its fields, its arguments read the same
// as a tree and as the plain form, and the same message written again reads back the same.
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "framework/bridge.hpp"
#include "runtime/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = ulo_fuzz::text_of(data, size);
  auto m = ulo::fw::parse_bridge_message(text);
  if (!m) return 0;
  ULO_FUZZ_CHECK(m->args_tree.to_nlohmann() == m->args);

  nlohmann::json again = {{"n", m->nonce}, {"k", m->kind}, {"c", m->name}, {"a", m->args}, {"r", m->raw}, {"i", m->id}};
  auto back = ulo::fw::parse_bridge_message(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  ULO_FUZZ_CHECK(static_cast<bool>(back));
  ULO_FUZZ_CHECK(back->nonce == m->nonce && back->kind == m->kind && back->name == m->name);
  ULO_FUZZ_CHECK(back->raw == m->raw && back->id == m->id);

  // What goes back to the page is always one JSON text the page can read.
  auto reply = ulo::fw::reply_ok(nlohmann::ordered_json(m->args));
  ULO_FUZZ_CHECK(static_cast<bool>(ulo::json::parse(reply)));
  (void)ulo::fw::emit_statement(m->name, reply);
  (void)ulo::fw::valid_event_name(m->name);
  return 0;
}
