// The page side of the bridge and its messages.
#include "framework/bridge.hpp"

#include <fmt/format.h>

namespace ulo::fw {

std::string bridge_script(std::string_view nonce) {
  // Kept small and self-contained: it runs before every page's own scripts.
  static constexpr std::string_view tpl = R"JS((function () {
  if (window.__ULO__) return;
  var nonce = "@NONCE@";
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ulo;
  function send(kind, name, args, id) {
    if (!port) return Promise.reject("the native bridge is not available");
    var raw = false;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var u = new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer), s = "";
      for (var i = 0; i < u.length; i++) s += String.fromCharCode(u[i]);
      args = btoa(s); raw = true;
    }
    var msg = JSON.stringify({ n: nonce, k: kind, c: name, a: args === undefined ? {} : args, r: raw, i: id || 0 });
    return port.postMessage(msg).then(function (text) {
      var m = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(m, "ok")) return m.ok;
      throw m.err;
    });
  }
  var listeners = new Map();
  var nextId = 1;
  function emit(event, payloadText) {
    var m = listeners.get(event);
    if (!m) return;
    var payload = JSON.parse(payloadText);
    Array.from(m.entries()).forEach(function (e) {
      try { e[1]({ event: event, id: e[0], payload: payload }); } catch (err) { console.error(err); }
    });
  }
  var api = {
    invoke: function (cmd, args) { return send("invoke", String(cmd), args === undefined ? {} : args); },
    listen: function (event, handler) {
      var id = nextId++;
      event = String(event);
      var m = listeners.get(event);
      if (!m) { m = new Map(); listeners.set(event, m); }
      m.set(id, handler);
      return send("listen", event, {}, id).then(function () {
        return function unlisten() {
          var mm = listeners.get(event);
          if (mm) mm.delete(id);
          return send("unlisten", event, {}, id).then(function () {});
        };
      }, function (err) {
        m.delete(id);
        throw err;
      });
    }
  };
  Object.defineProperty(api, "__emit", { value: emit });
  Object.freeze(api);
  Object.defineProperty(window, "__ULO__", { value: api, writable: false, configurable: false, enumerable: false });
})();)JS";
  std::string s(tpl);
  auto at = s.find("@NONCE@");
  s.replace(at, 7, nonce);
  return s;
}

std::optional<BridgeMessage> parse_bridge_message(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  BridgeMessage m;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto n = str("n"), k = str("k"), c = str("c");
  if (!n || !k || !c) return std::nullopt;
  m.nonce = *n;
  m.kind = *k;
  m.name = *c;
  if (auto it = j.find("a"); it != j.end()) m.args = *it;
  if (auto it = j.find("r"); it != j.end() && it->is_boolean()) m.raw = it->get<bool>();
  if (auto it = j.find("i"); it != j.end() && it->is_number_unsigned()) m.id = it->get<std::uint64_t>();
  return m;
}

std::string reply_ok(const nlohmann::json& value) {
  nlohmann::json r = nlohmann::json::object();
  r["ok"] = value;
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string reply_err(const nlohmann::json& value) {
  nlohmann::json r = nlohmann::json::object();
  r["err"] = value;
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string emit_statement(std::string_view event, std::string_view payload_json) {
  auto name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto text = nlohmann::json(std::string(payload_json)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("window.__ULO__&&window.__ULO__.__emit({},{});", name, text);
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace ulo::fw
