#pragma once
// JSON: compact writing, and a strict reader with exact error texts.
//
// Writing. Generic values are nlohmann::json (object members come out in ascending key order);
// records are written as nlohmann::ordered_json (members in the order they were put). Writing
// never throws: invalid UTF-8 in a string becomes U+FFFD. Optional members are left out, never
// written as null.
//
//   nlohmann::ordered_json o = json::object();
//   json::put_unless_empty(o, "id", a.id);       // left out when empty
//   json::put(o, "tool", a.tool);
//   json::put(o, "line", a.line);                 // std::optional<T>: left out when none
//   std::string text = json::dump(o);             // {"tool":"x","line":"y"}
//
// Reading. `parse` builds a read-only tree (`json::Value`) that keeps member order, duplicate
// keys and each value's position. Only space, tab, LF and CR count as white space; a byte order
// mark is refused; anything but white space after the value is "trailing characters". A string
// (or key) holding bytes that are not valid UTF-8 is refused with "invalid unicode code point"
// at the end of that string; a reader whose input may be taken lossily makes it valid first
// (`enc::valid_utf8`, as the upload answer does). Nesting deeper than 128 is refused. A number beyond
// the range of a double is "number out of range": `parse` reads the whole document as a value
// and fails there, while `decode` (and `parse_prefix`) fail only when that number is read, so a
// skipped member only has to be well-formed.
//
// Records are read with `json::Record`, which follows serde's rules and wording: a record comes
// as an object (members in any order, unknown members skipped at any depth, a known member twice
// is "duplicate field `x`", the first missing required member in declared order is "missing
// field `x`") or as an array of its members' values in declared order (defaulted members may be
// left off the end: "invalid length 1, expected struct DraftEdit with 3 elements"; one element
// too many is "trailing characters"). Wrong types give "invalid type: integer `5`, expected a
// string"; null is refused except where the member is a std::optional. Errors read from a text
// end with " at line {} column {}"; errors read from an already parsed value (command arguments
// arrive as nlohmann::json) carry no position.
//
//   struct DraftEdit { std::uint64_t index = 0; std::string text; std::string subject; };
//
//   // In DraftEdit's namespace (found by argument-dependent lookup through json::Tag):
//   ulo::Result<DraftEdit> read_json(const ulo::json::Value& v, ulo::json::Tag<DraftEdit>) {
//     DraftEdit e;
//     return ulo::json::Record("DraftEdit", v)
//         .field("index", e.index, ulo::json::required)
//         .field("text", e.text, ulo::json::required)
//         .field("subject", e.subject)              // keeps "" when missing
//         .finish(std::move(e));
//   }
//
//   auto a = json::decode<DraftEdit>(body);                       // from a text, with positions
//   auto b = json::from_value<std::vector<DraftEdit>>(args["edits"]);  // from nlohmann, none
//   auto doc = json::parse(text);                                  // Result<Value>
//   if (doc && doc->is_object()) if (auto* t = doc->find("type")) ...
//
// Built-in readable types: std::string, bool, std::uint64_t/uint32_t/int64_t/int32_t (strict:
// no fraction or exponent), double, std::vector<T>, std::optional<T> (null reads as none),
// std::map<std::string, T> (the last of repeated keys wins), json::Value (any value, copied),
// nlohmann::json (any value, keys sorted, last of repeated keys wins), and every type with a
// `read_json(const Value&, Tag<T>)` found by ADL.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace ulo::json {

// ---------------------------------------------------------------------------------------------
// Writing

// Compact text; never throws (invalid UTF-8 becomes U+FFFD).
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);

inline nlohmann::ordered_json object() { return nlohmann::ordered_json::object(); }
inline nlohmann::ordered_json array() { return nlohmann::ordered_json::array(); }

template <class T>
inline constexpr bool detail_is_optional = false;
template <class T>
inline constexpr bool detail_is_optional<std::optional<T>> = true;

// Puts a member (appended, in call order, on an ordered_json; sorted on a json).
template <class J, class V>
requires(!detail_is_optional<std::remove_cvref_t<V>>) void put(J& obj, std::string_view key, V&& value) {
  obj[std::string(key)] = std::forward<V>(value);
}
// std::optional: left out when none.
template <class J, class V>
void put(J& obj, std::string_view key, const std::optional<V>& value) {
  if (value) obj[std::string(key)] = *value;
}
// Left out when the text is empty.
template <class J>
void put_unless_empty(J& obj, std::string_view key, std::string_view text) {
  if (!text.empty()) obj[std::string(key)] = std::string(text);
}

// A string in debug form, as error messages quote values: in double quotes, with \" \\ \n \r \t \0
// and \u{..} for the other control characters.
std::string debug_quoted(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Reading: the tree

// A position as the reader reports it: line from 1; column = bytes consumed on that line.
// line 0 means "no position" (a value converted from nlohmann::json).
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Pos&, const Pos&) = default;
};

enum class Kind { Null, Bool, Number, String, Array, Object };
// How a number was written: a non-negative integer that fits 64 bits, a negative integer that
// fits 64 bits, or anything else (fraction, exponent, too large, "-0"), kept as a double.
enum class NumKind { U64, I64, F64 };

struct Member;

class Value {
public:
  Value() = default;  // null, no position

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return b_; }
  // A number beyond the range of a double, kept by `parse_prefix` and `decode` (as ±infinity):
  // every typed read of it fails with "number out of range" at its position.
  bool out_of_range() const { return out_of_range_; }
  NumKind num_kind() const { return num_; }
  std::uint64_t as_u64() const { return u_; }          // NumKind::U64
  std::int64_t as_i64() const { return i_; }           // NumKind::I64
  double as_double() const;                            // any number
  const std::string& as_string() const { return s_; }  // decoded string content

  const std::vector<Value>& items() const { return items_; }       // array elements
  const std::vector<Member>& members() const { return members_; }  // object members, in order
  // The first member of that name (exact match), or nullptr.
  const Value* find(std::string_view key) const;
  // How many members carry that name.
  std::size_t count(std::string_view key) const;

  // Positions (unknown for values built from nlohmann::json):
  // before: consumed up to (not including) the value's first character;
  // end: consumed through its last character.
  Pos before() const { return before_; }
  Pos end() const { return end_; }
  bool has_position() const { return end_.known(); }

  // serde's description of this value in "invalid type" texts: `integer \`5\``, `string "x"`,
  // `boolean \`true\``, `null`, `sequence`, `map`, `floating point \`1.5\``.
  std::string unexpected() const;

  // Conversions. Repeated keys: the last one wins in nlohmann form. `from_nlohmann` keeps the
  // reader's nesting limit (128): anything deeper becomes null, so a hostile argument can never
  // exhaust the stack; `from_value` refuses such a value outright.
  nlohmann::json to_nlohmann() const;
  // A copy with every position forgotten (errors read from it then carry none).
  Value without_positions() const;
  static Value from_nlohmann(const nlohmann::json& v);
  template <class B>
  static Value from_nlohmann(const B& v);

  // Builders (for tests and for converted values).
  static Value null();
  static Value boolean(bool b);
  static Value number_u64(std::uint64_t u);
  static Value number_i64(std::int64_t i);  // a non-negative i becomes U64
  static Value number_f64(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

private:
  friend class Parser;
  void forget_positions();
  Kind kind_ = Kind::Null;
  NumKind num_ = NumKind::U64;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  bool out_of_range_ = false;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Pos before_, end_;
};

struct Member {
  std::string key;  // decoded
  Pos key_end;      // consumed through the key's closing quote and the white space after it
  Value value;
};

// Defined here, where `Member` is complete: clang with libstdc++ instantiates the destructor of
// `std::vector<Member>` at this body.
template <class B>
Value Value::from_nlohmann(const B& v) {
  return from_nlohmann(nlohmann::json(v));
}

// The deepest nesting of arrays and objects that the readers take.
inline constexpr int kMaxDepth = 128;
// How deeply a value nests (a scalar is 0, [] is 1); counted without recursion.
std::size_t nesting_depth(const nlohmann::json& v);

// Parses one JSON document (one value, white space around it). Errors carry the position. Every
// number must be in range.
Result<Value> parse(std::string_view text);

// Parses the first value of `text` and says where it ended (byte offset); for readers that
// check what follows themselves. `decode` uses it: record faults come before trailing text. A
// number out of range is kept and fails only where it is read.
struct Prefix {
  Value value;
  std::size_t end = 0;
};
Result<Prefix> parse_prefix(std::string_view text);
// Fails with "trailing characters" when anything but white space follows offset `from`.
Result<void> expect_end(std::string_view text, std::size_t from);

// ---------------------------------------------------------------------------------------------
// Errors at a value (the position is added when the value has one)

// "invalid type: {v.unexpected()}, expected {expected}" at the value. For an array or object
// where a scalar was expected the position is just before the value (serde does not enter it).
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}" at the value's end.
Error invalid_value(const Value& v, std::string_view unexpected, std::string_view expected);
// Any text, at the value's end.
Error custom(const Value& v, std::string_view message);
// "number out of range" at the value's end.
Error out_of_range(const Value& v);
// A text with " at line {} column {}" when `pos` is known.
Error at(Pos pos, std::string_view message);

// ---------------------------------------------------------------------------------------------
// Reading: typed values

template <class T>
struct Tag {};

template <class T>
Result<T> read(const Value& v);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_str_map : std::false_type {};
template <class T, class C, class A>
struct is_str_map<std::map<std::string, T, C, A>> : std::true_type {};

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v, std::string_view expected = "u64");
Result<std::int64_t> read_i64(const Value& v, std::string_view expected = "i64");
Result<double> read_f64(const Value& v);
// Fails at the first number out of range (in document order) anywhere in `v`.
Result<void> all_in_range(const Value& v);
Error seq_too_long(const Value& array, std::size_t index);  // element `index` is one too many
}  // namespace detail

template <class T>
Result<T> read(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return detail::read_u64(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto r = detail::read_u64(v, "u32");
    if (!r) return r.error();
    if (*r > 0xFFFFFFFFull) return invalid_value(v, fmt::format("integer `{}`", *r), "u32");
    return static_cast<std::uint32_t>(*r);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::read_i64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    auto r = detail::read_i64(v, "i32");
    if (!r) return r.error();
    if (*r < INT32_MIN || *r > INT32_MAX) return invalid_value(v, fmt::format("integer `{}`", *r), "i32");
    return static_cast<std::int32_t>(*r);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_f64(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (auto r = detail::all_in_range(v); !r) return r.error();
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (auto r = detail::all_in_range(v); !r) return r.error();
    return v.to_nlohmann();
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto r = read<typename T::value_type>(v);
    if (!r) return r.error();
    return T{std::move(*r)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    T out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      auto r = read<typename T::value_type>(item);
      if (!r) return r.error();
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (detail::is_str_map<T>::value) {
    if (!v.is_object()) return invalid_type(v, "a map");
    T out;
    for (const auto& m : v.members()) {
      auto r = read<typename T::mapped_type>(m.value);
      if (!r) return r.error();
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  } else {
    return read_json(v, Tag<T>{});  // found by ADL in T's namespace
  }
}

// Reads a T from a JSON text (one document); errors carry " at line {} column {}". A fault of
// the record is reported before trailing text.
template <class T>
Result<T> decode(std::string_view text) {
  auto p = parse_prefix(text);
  if (!p) return p.error();
  auto r = read<T>(p->value);
  if (!r) return r.error();
  if (auto e = expect_end(text, p->end); !e) return e.error();
  return r;
}

// Reads a T from an already parsed value (command arguments); errors carry no position. A value
// nested deeper than the text reader allows fails with "recursion limit exceeded".
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  if (nesting_depth(v) >= static_cast<std::size_t>(kMaxDepth)) return Error("recursion limit exceeded");
  return read<T>(Value::from_nlohmann(v));
}

// ---------------------------------------------------------------------------------------------
// Reading: records

// Whether a record member may be missing.
enum class Need { Defaulted, Required };
inline constexpr Need required = Need::Required;
inline constexpr Need defaulted = Need::Defaulted;

// Reads one record from an object or array, binding members to variables by reference; see the
// example at the top. Declare every member with `field` (in declared order), then `finish`.
// A Record must not outlive the value it reads nor the variables it binds (use it as one
// expression, as above).
class Record {
public:
  Record(std::string_view name, const Value& v) : name_(name), v_(v) {}

  // Binds `out`; a missing Defaulted member keeps out's current value.
  template <class T>
  Record& field(std::string_view key, T& out, Need need = Need::Defaulted) {
    T* p = &out;
    fields_.push_back({key, need == Need::Required, [p](const Value& v) -> Result<void> {
                         auto r = read<T>(v);
                         if (!r) return r.error();
                         *p = std::move(*r);
                         return {};
                       }});
    return *this;
  }
  // Binds `out` with a reader of your own (a member with a rule of its own):
  //   rec.field("version", out.version, read_version, json::required);
  // The reader is any callable `Result<T>(const Value&)`; it is kept until the Record goes.
  template <class T, class F>
  requires std::is_invocable_r_v<Result<T>, F&, const Value&> Record& field(std::string_view key, T& out, F reader,
                                                                            Need need = Need::Defaulted) {
    T* p = &out;
    fields_.push_back({key, need == Need::Required, [p, reader = std::move(reader)](const Value& v) -> Result<void> {
                         auto r = reader(v);
                         if (!r) return r.error();
                         *p = std::move(*r);
                         return {};
                       }});
    return *this;
  }

  // Reads every member; the record's errors name the record as "struct {name}".
  Result<void> run() const;

  // run(), then the record itself.
  template <class T>
  Result<std::decay_t<T>> finish(T&& record) const {
    if (auto r = run(); !r) return r.error();
    return std::decay_t<T>(std::forward<T>(record));
  }

  // "struct {name}" and "struct {name} with {n} element(s)".
  std::string expected() const;
  std::string expected_len() const;

private:
  struct Field {
    std::string_view key;
    bool required;
    std::function<Result<void>(const Value&)> read;
  };
  std::string_view name_;
  const Value& v_;
  std::vector<Field> fields_;
};

}  // namespace ulo::json
