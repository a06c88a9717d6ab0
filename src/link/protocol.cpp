// The server's messages and their decoding into link events.
#include "link/protocol.hpp"

#include <iterator>
#include <set>
#include <type_traits>

#include "runtime/encoding.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace ulo_lib::link {

namespace json = ulo::json;
using ulo::Error;
using ulo::Result;

namespace {

// The first key that occurs twice in one object, at any depth.
const json::Member* find_duplicate(const json::Value& v) {
  // The pointer returned leads into v and is good only while v lives. An array has no keys of its
  // own, so only its items are searched.
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (auto* d = find_duplicate(item)) return d;
    return nullptr;
  }
  if (!v.is_object()) return nullptr;
  // An object's own keys are checked before its values are entered, so an outer repeat is reported
  // ahead of a nested one. For {"a":1,"a":2} the second "a" is returned, since its insert is the
  // one that fails. The set holds views of the keys, not copies.
  std::set<std::string_view> seen;
  for (const auto& m : v.members())
    if (!seen.insert(m.key).second) return &m;
  for (const auto& m : v.members())
    if (auto* d = find_duplicate(m.value)) return d;
  return nullptr;
}

// The reader's own text names the fault but not where it is: add the member, ahead of the
// position ("invalid type: integer `5`, expected a string for the member `text` at line 1 ...").
Error in_member(const Error& e, std::string_view key) {
  const std::string& m = e.message();
  auto named = fmt::format(" for the member `{}`", key);
  // Searched from the back because the position stands last, and the fault's own text could hold
  // the same words. With no position in the text, the member's name simply goes at the end.
  auto at = m.rfind(" at line ");
  if (at == std::string::npos) return Error(m + named);
  return Error(m.substr(0, at) + named + m.substr(at));
}

// An absent key is a success that leaves out untouched, so the caller's default stands. A key that
// is present must read as T; on failure out is not changed either.
template <class T>
Result<void> member(const json::Value& obj, std::string_view key, T& out) {
  const auto* v = obj.find(key);
  if (!v) return {};
  auto r = json::read<T>(*v);
  if (!r) return in_member(r.error(), key);
  out = std::move(*r);
  return {};
}

Result<void> str(const json::Value& obj, std::string_view key, std::string& out) { return member(obj, key, out); }

// Builds a message whose members are all strings from a table of JSON key and member pointer. T
// must be named at the call, as it cannot be deduced from the braced list. Members are read in the
// listed order and the first that fails ends the reading.
template <class T>
Result<Down> fill(const json::Value& obj,
                  std::initializer_list<std::pair<std::string_view, std::string T::*>> members) {
  T t{};
  for (auto& [key, ptr] : members)
    if (auto r = str(obj, key, t.*ptr); !r) return r.error();
  return Down{std::move(t)};
}

// Only the members listed for a kind are looked up, so extra ones are ignored, although a repeated
// key among them still fails the message.
Result<Down> read_object(const json::Value& v) {
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum Down");
  // Runs before the type is looked at, so a repeated key is an error even in a message of an
  // unknown kind. The error is placed at the end of the repeated key.
  if (auto* d = find_duplicate(v)) return json::at(d->key_end, fmt::format("duplicate field `{}`", d->key));
  const auto* type = v.find("type");
  if (!type) return json::custom(v, "missing field `type`");
  if (!type->is_string()) return json::invalid_type(*type, "a string");
  const std::string& t = type->as_string();

  if (t == "transcript") {
    return fill<Down::Transcript>(v,
                                  {{"final", &Down::Transcript::final_text}, {"interim", &Down::Transcript::interim}});
  }
  if (t == "reply") return fill<Down::Reply>(v, {{"text", &Down::Reply::text}});
  if (t == "acting") return fill<Down::Acting>(v, {{"what", &Down::Acting::what}});
  if (t == "insert") return fill<Down::Insert>(v, {{"text", &Down::Insert::text}});
  if (t == "draft") return fill<Down::Draft>(v, {{"text", &Down::Draft::text}});
  if (t == "needs") return fill<Down::Needs>(v, {{"text", &Down::Needs::text}});
  if (t == "task") return fill<Down::Task>(v, {{"state", &Down::Task::state}, {"text", &Down::Task::text}});
  if (t == "lines") {
    Down::Lines l;
    if (auto r = member(v, "lines", l.lines); !r) return r.error();
    return Down{std::move(l)};
  }
  if (t == "endpoint") return Down{Down::Endpoint{}};
  if (t == "finished") return Down{Down::Finished{}};
  if (t == "error") return fill<Down::Error>(v, {{"message", &Down::Error::message}});
  if (t == "meeting") return fill<Down::Meeting>(v, {{"id", &Down::Meeting::id}});
  if (t == "file") {
    Down::File f;
    if (auto r = str(v, "name", f.name); !r) return r.error();
    if (auto r = str(v, "data", f.data); !r) return r.error();
    if (auto r = member(v, "bytes", f.bytes); !r) return r.error();
    return Down{std::move(f)};
  }
  // An unknown kind is a successful read, not an error, so a server that sends newer kinds does
  // not break the link.
  return Down{Down::Unknown{}};
}

// Standard base64 with "=" padding, canonical only; none when it is not (the shared strict
// reader, which also refuses bytes outside the alphabet).
std::optional<std::vector<std::uint8_t>> base64_strict(std::string_view b64) {
  auto bytes = ulo::enc::base64_decode(b64);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

Result<Down> read_down(std::string_view text) {
  // The parser stops after the first value and the rest of the text is checked last. So {"type":5}
  // x reports the wrong type, while {"type":"endpoint"} x gets through read_object and fails at
  // expect_end.
  auto p = json::parse_prefix(text);
  if (!p) return p.error();
  auto d = read_object(p->value);
  if (!d) return d.error();
  if (auto e = json::expect_end(text, p->end); !e) return e.error();
  return d;
}

std::string_view LinkEvent::name() const {
  // Indexed by the variant's position, so the names must follow the order of the alternatives in
  // LinkEvent::value: Audio is at index 8, as is "audio". The assertion below compares only the
  // counts; two names swapped would still compile.
  static constexpr std::string_view names[] = {
      "transcript", "reply",    "acting",   "insert", "draft",   "needs",        "task",        "lines",
      "audio",      "endpoint", "finished", "file",   "meeting", "reconnecting", "reconnected", "failed"};
  static_assert(std::size(names) == std::variant_size_v<decltype(value)>, "one name per event");
  return names[value.index()];
}

Result<std::optional<LinkEvent>> decode_server_message(std::string_view text) {
  auto read = read_down(text);
  // The LinkFailure payload lets callers tell the kind of failure without matching the text.
  if (!read) return read.error().context("decoding server message", LinkFailure{LinkFailure::Protocol});
  Down& d = *read;
  using Out = Result<std::optional<LinkEvent>>;
  // Wraps an event in both outer layers. The three outcomes stay distinct: an event, an empty
  // optional for a message to skip, and an error.
  auto ev = [](auto e) -> Out { return std::optional<LinkEvent>(LinkEvent{std::move(e)}); };

  // The message is visited as non-const so that its strings and lines can be moved into the event;
  // d is not used again afterwards.
  return std::visit(
      [&](auto& m) -> Out {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Down::Transcript>) {
          return ev(LinkEvent::Transcript{std::move(m.final_text), std::move(m.interim)});
        } else if constexpr (std::is_same_v<M, Down::Reply>) {
          return ev(LinkEvent::Reply{std::move(m.text)});
        } else if constexpr (std::is_same_v<M, Down::Acting>) {
          return ev(LinkEvent::Acting{std::move(m.what)});
        } else if constexpr (std::is_same_v<M, Down::Insert>) {
          return ev(LinkEvent::Insert{std::move(m.text)});
        } else if constexpr (std::is_same_v<M, Down::Draft>) {
          return ev(LinkEvent::Draft{std::move(m.text)});
        } else if constexpr (std::is_same_v<M, Down::Needs>) {
          return ev(LinkEvent::Needs{std::move(m.text)});
        } else if constexpr (std::is_same_v<M, Down::Task>) {
          const auto& s = m.state;
          // Busy is defined by exclusion: an absent state reads as "" and counts as busy, as does
          // a state not listed here. "waiting" sets both flags, while "done" clears both.
          bool busy = !(s == "done" || s == "idle" || s == "failed" || s == "cancelled");
          return ev(LinkEvent::Task{busy, s == "waiting", std::move(m.text)});
        } else if constexpr (std::is_same_v<M, Down::Lines>) {
          return ev(LinkEvent::Lines{std::move(m.lines)});
        } else if constexpr (std::is_same_v<M, Down::Endpoint>) {
          return ev(LinkEvent::Endpoint{});
        } else if constexpr (std::is_same_v<M, Down::Finished>) {
          return ev(LinkEvent::Finished{});
        } else if constexpr (std::is_same_v<M, Down::Meeting>) {
          return ev(LinkEvent::Meeting{std::move(m.id)});
        } else if constexpr (std::is_same_v<M, Down::File>) {
          auto bytes = base64_strict(m.data);
          // The announced size is compared with the decoded bytes, not with the base64 text:
          // "aGk=" decodes to 2 bytes, so "bytes":2 passes and 3 is dropped. An absent "bytes"
          // reads as 0, so a file with content is then dropped too.
          if (!bytes || bytes->size() != m.bytes) {
            ulo::log::warn(ulo::log::kLink, "a file from the server that did not arrive whole: not saved");
            // An empty optional drops just this file; an error here would be reported as a failure
            // of the link.
            return std::optional<LinkEvent>();
          }
          return ev(LinkEvent::File{std::move(m.name), std::move(*bytes)});
        } else if constexpr (std::is_same_v<M, Down::Error>) {
          // The server's own error message decodes without fault but is returned as an error, so
          // it takes the same path as a failure: "busy" becomes "server: busy" with the Server
          // kind.
          return Error(fmt::format("server: {}", m.message), LinkFailure{LinkFailure::Server});
        } else {
          // Only the unknown message is left: a new kind of message must get its own branch.
          static_assert(std::is_same_v<M, Down::Unknown>, "every server message has its branch");
          ulo::log::debug(ulo::log::kLink, "ignoring a server message this ulo does not know");
          return std::optional<LinkEvent>();
        }
      },
      d.value);
}

}  // namespace ulo_lib::link
