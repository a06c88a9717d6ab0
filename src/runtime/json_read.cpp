// Typed reading and records: the errors at a value, the built-in readers, serde's record rules.
#include "runtime/json.hpp"

namespace ulo::json {

// ---------------------------------------------------------------------------------------------
// Errors

Error at(Pos pos, std::string_view message) {
  // A value without a position, such as one from without_positions(), gets the bare message.
  if (!pos.known()) return Error(std::string(message));
  return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

Error invalid_type(const Value& v, std::string_view expected) {
  // serde reads a number it refuses to describe it, and fails there when it is out of range.
  if (v.out_of_range()) return out_of_range(v);
  // serde reports a scalar after reading it, but does not enter an array or object it refuses.
  Pos p = (v.is_array() || v.is_object()) ? v.before() : v.end();
  if (v.is_null()) return at(p, fmt::format("invalid type: null, expected {}", expected));
  return at(p, fmt::format("invalid type: {}, expected {}", v.unexpected(), expected));
}

// For a value of an acceptable kind whose content does not fit; the caller words what was found,
// for example "integer `-5`".
Error invalid_value(const Value& v, std::string_view unexpected, std::string_view expected) {
  return at(v.end(), fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error custom(const Value& v, std::string_view message) { return at(v.end(), message); }

Error out_of_range(const Value& v) { return at(v.end(), "number out of range"); }

// ---------------------------------------------------------------------------------------------
// Typed reading

namespace detail {

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}

// Goes through the tree depth first in document order and reports the first marked number. It
// matters for trees from parse_prefix(), which lets such numbers through.
Result<void> all_in_range(const Value& v) {
  if (v.out_of_range()) return out_of_range(v);
  for (const auto& item : v.items())
    if (auto r = all_in_range(item); !r) return r;  // nesting is capped, so is this recursion
  for (const auto& m : v.members())
    if (auto r = all_in_range(m.value); !r) return r;
  return {};
}

Result<std::uint64_t> read_u64(const Value& v, std::string_view expected) {
  if (!v.is_number()) return invalid_type(v, expected);
  if (v.out_of_range()) return out_of_range(v);
  switch (v.num_kind()) {
    case NumKind::U64:
      return v.as_u64();
    case NumKind::I64:
      // The I64 kind holds only negative numbers, both from the parser and from number_i64(), so
      // it can be refused without looking at the value.
      return invalid_value(v, fmt::format("integer `{}`", v.as_i64()), expected);
    case NumKind::F64:
      break;
  }
  // Floats end here even when they are whole: 1.0 is a type error, not a 1.
  return invalid_type(v, expected);
}

Result<std::int64_t> read_i64(const Value& v, std::string_view expected) {
  if (!v.is_number()) return invalid_type(v, expected);
  if (v.out_of_range()) return out_of_range(v);
  switch (v.num_kind()) {
    case NumKind::U64:
      // Without this test the cast would turn large values negative: 9223372036854775807 passes,
      // 9223372036854775808 is refused.
      if (v.as_u64() > static_cast<std::uint64_t>(INT64_MAX))
        return invalid_value(v, fmt::format("integer `{}`", v.as_u64()), expected);
      return static_cast<std::int64_t>(v.as_u64());
    case NumKind::I64:
      return v.as_i64();
    case NumKind::F64:
      break;
  }
  return invalid_type(v, expected);
}

Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  // A marked number holds infinity, which would otherwise be returned as an ordinary result.
  // Integers are accepted and converted by as_double().
  if (v.out_of_range()) return out_of_range(v);
  return v.as_double();
}

// `index` must be below the array's size, which Record::run() checks before calling. For `[1,2,3]`
// read into two fields, the 3 stands at column 5 and the error says column 6.
Error seq_too_long(const Value& array, std::size_t index) {
  const Value& extra = array.items()[index];
  if (extra.has_position()) {
    Pos p = extra.before();
    p.column += 1;  // serde peeks at the extra element's first character
    return at(p, "trailing characters");
  }
  return Error(fmt::format("invalid length {}, expected fewer elements in array", array.items().size()));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Records

std::string Record::expected() const { return fmt::format("struct {}", name_); }

std::string Record::expected_len() const {
  return fmt::format("struct {} with {} element{}", name_, fields_.size(), fields_.size() == 1 ? "" : "s");
}

// Fills a record from an object by key or from an array by position. Fields are read as they are
// met, so on failure earlier ones have already been read.
Result<void> Record::run() const {
  if (v_.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : v_.members()) {
      // A linear search; k equal to the number of fields means the key belongs to none of them.
      std::size_t k = 0;
      while (k < fields_.size() && fields_[k].key != m.key) ++k;
      if (k == fields_.size()) continue;  // not ours: skipped
      // Tested before the read, so a field's reader runs at most once.
      if (seen[k]) return at(m.key_end, fmt::format("duplicate field `{}`", m.key));
      seen[k] = true;
      if (auto r = fields_[k].read(m.value); !r) return r;
    }
    // Only after every member has been read, so a bad value is reported ahead of a missing field.
    // Of several missing fields, the first in fields_ order is named.
    for (std::size_t k = 0; k < fields_.size(); ++k)
      if (fields_[k].required && !seen[k]) return at(v_.end(), fmt::format("missing field `{}`", fields_[k].key));
    return {};
  }
  if (v_.is_array()) {
    const auto& items = v_.items();
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (k < items.size()) {
        if (auto r = fields_[k].read(items[k]); !r) return r;
      } else if (fields_[k].required) {
        // Optional fields past the array's end are passed over, so k is the index of the first
        // required one without an element.
        return at(v_.end(), fmt::format("invalid length {}, expected {}", k, expected_len()));
      }
    }
    if (items.size() > fields_.size()) return detail::seq_too_long(v_, fields_.size());
    return {};
  }
  return invalid_type(v_, expected());
}

}  // namespace ulo::json
