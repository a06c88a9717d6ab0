// The read-only tree the reader builds: its questions, its builders, its positions.
#include "runtime/json.hpp"
#include "runtime/json_debug.hpp"

namespace ulo::json {

// Answers questions about a node and builds nodes by hand. kind_ tells which field holds the
// content, and for a number num_ chooses among u_, i_ and d_; the builders set tag and content
// together, and as_double() and unexpected() switch on the same tags. The builders give no
// position, and without_positions() takes them off a copy.
double Value::as_double() const {
  switch (num_) {
    case NumKind::U64:
      return static_cast<double>(u_);
    case NumKind::I64:
      return static_cast<double>(i_);
    case NumKind::F64:
      return d_;
  }
  return d_;
}

// The first member wins when a key is repeated; count() tells whether it is. The pointer leads
// into this value's own members, so it must not outlive them.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::size_t Value::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& m : members_)
    if (m.key == key) ++n;
  return n;
}

std::string Value::unexpected() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return b_ ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (num_) {
        case NumKind::U64:
          return fmt::format("integer `{}`", u_);
        case NumKind::I64:
          return fmt::format("integer `{}`", i_);
        case NumKind::F64:
          // rust_float() keeps a whole float distinct from an integer: 1.0 reads "floating point
          // `1.0`".
          return fmt::format("floating point `{}`", detail::rust_float(d_));
      }
      break;
    case Kind::String:
      return "string " + debug_quoted(s_);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

void Value::forget_positions() {
  before_ = Pos{};
  end_ = Pos{};
  // Nesting is capped, so is this recursion.
  for (auto& item : items_) item.forget_positions();
  for (auto& m : members_) {
    m.key_end = Pos{};
    m.value.forget_positions();
  }
}

Value Value::without_positions() const {
  // Copies the whole tree first, so the original keeps its positions.
  Value v = *this;
  v.forget_positions();
  return v;
}

Value Value::null() { return Value(); }
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::number_u64(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Number;
  v.num_ = NumKind::U64;
  v.u_ = u;
  return v;
}
Value Value::number_i64(std::int64_t i) {
  // Non-negative numbers become U64, as the parser stores them, which lets readers take I64 to
  // mean negative.
  if (i >= 0) return number_u64(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Number;
  v.num_ = NumKind::I64;
  v.i_ = i;
  return v;
}
Value Value::number_f64(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.num_ = NumKind::F64;
  v.d_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

}  // namespace ulo::json
