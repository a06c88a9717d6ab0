// The page side of the bridge and its messages.
#include "framework/bridge.hpp"

#include <fmt/format.h>

namespace ulo::fw {

// Joins a page's script to the native side, in both directions. The injected script offers
// `invoke` and `listen`, which post a JSON message carrying the window's nonce;
// `parse_bridge_message` checks its shape and `invocation_of` turns it into a command call. The
// answer goes back as an object with `ok` or `err`, which settles the page's promise. Events
// travel the other way as a statement that calls the script's `__emit`, which hands the payload to
// the handlers registered under that name.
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
  // 7 is the length of the placeholder, which occurs once in the template. The nonce is put inside
  // a quoted script string unescaped, which suits its hex digits.
  s.replace(at, 7, nonce);
  return s;
}

ulo::Result<BridgeMessage> parse_bridge_message(std::string_view body) {
  auto doc = ulo::json::parse(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return ulo::Error("a page message is a JSON object");
  // Repeated keys are refused so that each lookup below has only one possible answer. This covers
  // the top-level members, not those nested in the arguments.
  for (const auto& m : doc->members())
    if (doc->count(m.key) > 1) return ulo::Error(fmt::format("a page message names `{}` twice", m.key));
  BridgeMessage m;
  // A missing member and one of another type look the same to the caller: both give none.
  auto str = [&](const char* k) -> std::optional<std::string> {
    const auto* v = doc->find(k);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  auto n = str("n"), k = str("k"), c = str("c");
  if (!n || !k || !c) return ulo::Error("a page message names its nonce, kind and name as strings");
  m.nonce = *n;
  m.kind = *k;
  m.name = *c;
  if (const auto* a = doc->find("a")) {
    // The arguments are kept in two forms, the nlohmann value and the parser's own tree without
    // positions; `invocation_of` passes on both.
    m.args = a->to_nlohmann();
    m.args_tree = a->without_positions();
  }
  // Unlike the three required strings, a missing or mistyped `r` or `i` is not an error and leaves
  // the field's default. The U64 test keeps out negative and fractional ids.
  if (const auto* r = doc->find("r"); r && r->is_bool()) m.raw = r->as_bool();
  if (const auto* i = doc->find("i"); i && i->is_number() && i->num_kind() == ulo::json::NumKind::U64)
    m.id = i->as_u64();
  return m;
}

Invocation invocation_of(BridgeMessage&& m, std::string label, std::string page_url,
                         std::unique_ptr<Responder> responder) {
  return Invocation(std::move(m.name), std::move(m.args), m.raw, std::move(label), std::move(page_url),
                    std::move(responder), std::make_shared<const ulo::json::Value>(std::move(m.args_tree)));
}

std::string reply_ok(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  // A null result still gives {"ok":null}: the script tests for the presence of `ok`, not its
  // value, so the promise resolves.
  r["ok"] = value;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw and
  // leave no reply text.
  return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string reply_err(const nlohmann::json& value) {
  nlohmann::json r = nlohmann::json::object();
  r["err"] = value;
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string emit_statement(std::string_view event, std::string_view payload_json) {
  auto name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The payload is JSON already and is encoded again as a string literal, since `__emit` parses it
  // itself: {"a":1} is written as "{\"a\":1}". The guard in the statement makes it do nothing on a
  // page without the bridge.
  auto text = nlohmann::json(std::string(payload_json)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("window.__ULO__&&window.__ULO__.__emit({},{});", name, text);
}

bool valid_event_name(std::string_view name) {
  // Names have 1 to 200 bytes: "ulo:state" passes, while "a b" and "a.b" do not.
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace ulo::fw
