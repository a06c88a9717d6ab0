// Between the tree and nlohmann::json, and nlohmann::json to text.
#include "runtime/json_convert.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ulo::json {

// ---------------------------------------------------------------------------------------------
// Writing

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// The tree and nlohmann

nlohmann::json Value::to_nlohmann() const {
  switch (kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return b_;
    case Kind::Number:
      // Each number kind keeps its own nlohmann type, so 18446744073709551615 stays exact instead
      // of being rounded through a double.
      switch (num_) {
        case NumKind::U64:
          return u_;
        case NumKind::I64:
          return i_;
        case NumKind::F64:
          return d_;
      }
      return d_;
    case Kind::String:
      return s_;
    case Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& v : items_) a.push_back(v.to_nlohmann());
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::json::object();
      // Assigning through operator[] overwrites an earlier entry, so {"a":1,"a":2} becomes
      // {"a":2}.
      for (const auto& m : members_) o[m.key] = m.value.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

namespace detail {

// depth is the number of arrays and objects around j. Containers at depths 0 to 127 are converted
// and one at 128 becomes null, which bounds the recursion; scalars at depth 128 are still kept.
Value convert_nlohmann(const nlohmann::json& j, int depth) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::boolean(j.get<bool>());
    case T::number_unsigned:
      return Value::number_u64(j.get<std::uint64_t>());
    case T::number_integer:
      // nlohmann stores a plain int such as 5 as a signed integer; number_i64 turns it into U64,
      // so unsigned reads accept it.
      return Value::number_i64(j.get<std::int64_t>());
    case T::number_float:
      return Value::number_f64(j.get<double>());
    case T::string:
      return Value::string(j.get<std::string>());
    // Bytes become an array of numbers. No depth check is needed, as nothing here recurses.
    case T::binary: {
      std::vector<Value> items;
      for (auto b : j.get_binary()) items.push_back(Value::number_u64(b));
      return Value::array(std::move(items));
    }
    case T::array: {
      if (depth >= kMaxDepth) return Value::null();
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(convert_nlohmann(e, depth + 1));
      return Value::array(std::move(items));
    }
    case T::object: {
      if (depth >= kMaxDepth) return Value::null();
      std::vector<Member> members;
      members.reserve(j.size());
      // Members come in the source's iteration order, and the empty Pos marks the key's position
      // as unknown.
      for (auto it = j.begin(); it != j.end(); ++it)
        members.push_back(Member{it.key(), Pos{}, convert_nlohmann(it.value(), depth + 1)});
      return Value::object(std::move(members));
    }
  }
  return Value::null();
}

}  // namespace detail

Value Value::from_nlohmann(const nlohmann::json& j) { return detail::convert_nlohmann(j, 0); }

std::size_t nesting_depth(const nlohmann::json& v) {
  // An explicit stack of (value, its depth): the value may nest far deeper than a thread's stack.
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    // This must be a copy: pop_back destroys the entry, and the pushes below may reallocate the
    // stack.
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    // For [[1],2] the outer array gives 1 and the inner one 2, so the result is 2.
    deepest = std::max(deepest, d + 1);
    for (const auto& e : *j) todo.push_back({&e, d + 1});
  }
  return deepest;
}

}  // namespace ulo::json
