// Command calls and their argument readers.
#include "framework/invoke.hpp"

#include "runtime/json.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ulo::fw {

// Keeps a command call together with the one responder that can answer it, and reads typed
// arguments out of its payload. `resolve`, `reject`, move assignment and the destructor share
// `responder_`: whichever finds it set gives the answer, and a null one means the call was
// answered or moved away. The readers look a key up through `member` and turn an absent one into a
// refusal, then check the JSON kind and build the complaint with `wrong` and `kind_of`. They
// return the text in an `ArgResult` and never answer the call themselves, so the caller must pass
// it to `reject_text`.
Invocation::Invocation(std::string name, nlohmann::json args, bool raw_body, std::string label, std::string page_url,
                       std::unique_ptr<Responder> responder, std::shared_ptr<const ulo::json::Value> args_tree)
    : name_(std::move(name)),
      args_(std::move(args)),
      tree_(std::move(args_tree)),
      raw_(raw_body),
      label_(std::move(label)),
      page_url_(std::move(page_url)),
      responder_(std::move(responder)) {}

// The call being overwritten is rejected first, while `name_` still holds its own name; a
// defaulted move would drop its responder without an answer. Taking `o.responder_` leaves `o`
// null, so its destructor stays silent.
Invocation& Invocation::operator=(Invocation&& o) noexcept {
  if (this != &o) {
    if (responder_) responder_->reject(fmt::format("command {} ended without an answer", name_));
    name_ = std::move(o.name_);
    args_ = std::move(o.args_);
    tree_ = std::move(o.tree_);
    raw_ = o.raw_;
    label_ = std::move(o.label_);
    page_url_ = std::move(o.page_url_);
    responder_ = std::move(o.responder_);
  }
  return *this;
}

Invocation::~Invocation() {
  // A moved-from call has a null responder and sends nothing here.
  if (responder_) responder_->reject(fmt::format("command {} ended without an answer", name_));
}

void Invocation::resolve(nlohmann::ordered_json value) {
  // The responder is taken out before it is called, so `answered()` is already true while it runs,
  // and a second `resolve` or `reject` finds null and does nothing.
  if (auto r = std::move(responder_)) r->resolve(std::move(value));
}
void Invocation::reject(nlohmann::json value) {
  if (auto r = std::move(responder_)) r->reject(std::move(value));
}

std::string not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }
std::string not_allowed_text(std::string_view command, std::string_view label, std::string_view origin) {
  return fmt::format("command {} not allowed on window \"{}\" at {}", command, label, origin);
}
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string missing_arg_text(std::string_view command, std::string_view key) {
  // For command `add` and key `x`: "invalid args `x` for command `add`: missing field `x`".
  return invalid_args_text(command, key, fmt::format("missing field `{}`", key));
}
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view complaint) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, complaint);
}

namespace {
// The pointer goes into `inv.args()`, so it must not outlive the call or a move of it. A member
// that is present but JSON null gives a non-null pointer, so most readers refuse it as a wrong
// kind, not as missing.
const nlohmann::json* member(const Invocation& inv, std::string_view key) {
  if (inv.raw_body() || !inv.args().is_object()) return nullptr;
  auto it = inv.args().find(std::string(key));
  return it == inv.args().end() ? nullptr : &*it;
}
// The refusal of a required argument that is not there: a raw payload has no members at all.
ArgError absent_arg_refusal(const Invocation& inv, std::string_view key) {
  return ArgError{inv.raw_body() ? missing_key_text(inv.name(), key) : missing_arg_text(inv.name(), key)};
}
std::string wrong(const Invocation& inv, std::string_view key, const nlohmann::json& v, std::string_view expected) {
  return invalid_args_text(inv.name(), key, fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}
}  // namespace

std::string kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string:
      // `dump()` adds the quotes and escapes itself.
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

ArgResult<nlohmann::json> arg_value(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  return *v;
}

ArgResult<ulo::json::Value> arg_tree(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  // The lookup in `args()` above has already refused raw and missing members, so both sources
  // refuse them alike.
  if (const auto* tree = inv.args_tree(); tree && tree->is_object()) {
    const ulo::json::Value* last = nullptr;
    for (const auto& m : tree->members())
      if (m.key == key) last = &m.value;
    if (last) return *last;
  }
  // The comparison is `>=`: a member exactly `kMaxDepth` deep is refused already.
  if (ulo::json::nesting_depth(*v) >= static_cast<std::size_t>(ulo::json::kMaxDepth))
    return ArgError{invalid_args_text(inv.name(), key, "recursion limit exceeded")};
  return ulo::json::Value::from_nlohmann(*v);
}

ArgResult<std::string> arg_text(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  if (!v->is_string()) return ArgError{wrong(inv, key, *v, "a string")};
  return v->get<std::string>();
}

ArgResult<double> arg_number(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  // Integers pass too; beyond 2^53 they may be rounded to the nearest double.
  if (!v->is_number()) return ArgError{wrong(inv, key, *v, "f64")};
  return v->get<double>();
}

ArgResult<std::uint64_t> arg_unsigned(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  // This test must come first: `is_number_integer` is also true for unsigned values, and one above
  // the signed maximum would turn negative when read as `int64_t`.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return ArgError{invalid_args_text(inv.name(), key, fmt::format("invalid value: integer `{}`, expected u64", i))};
  }
  // Floats end here even when whole: 5.0 gives "invalid type: floating point `5.0`, expected u64".
  return ArgError{wrong(inv, key, *v, "u64")};
}

ArgResult<std::int64_t> arg_integer(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // Compared as unsigned so nothing wraps: 9223372036854775807 passes, 9223372036854775808 is
    // refused.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return ArgError{invalid_args_text(inv.name(), key, fmt::format("invalid value: integer `{}`, expected i64", u))};
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return ArgError{wrong(inv, key, *v, "i64")};
}

ArgResult<bool> arg_flag(const Invocation& inv, std::string_view key) {
  const auto* v = member(inv, key);
  if (!v) return absent_arg_refusal(inv, key);
  if (!v->is_boolean()) return ArgError{wrong(inv, key, *v, "a boolean")};
  return v->get<bool>();
}

ArgResult<std::optional<std::string>> arg_optional_text(const Invocation& inv, std::string_view key) {
  // `member` gives null for a raw payload as well, so without this check it would pass as an
  // argument left out.
  if (inv.raw_body()) return ArgError{missing_key_text(inv.name(), key)};
  const auto* v = member(inv, key);
  // Absent and null both succeed with an empty optional, so callers test the `ArgResult` first and
  // the optional inside it second.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return ArgError{wrong(inv, key, *v, "a string")};
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace ulo::fw
