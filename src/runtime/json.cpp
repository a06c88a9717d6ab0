// The strict JSON reader and the writers. The reader is our own (not nlohmann's parser): it must
// refuse a byte order mark, keep duplicate keys and member order, and know where each value
// stands, none of which nlohmann gives. Its texts and positions follow serde_json, so that a
// position means "how far reading got": line from 1, column = bytes consumed on that line.
#include "runtime/json.hpp"
#include "runtime/encoding.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ulo::json {

// ---------------------------------------------------------------------------------------------
// Writing

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
// The indent of -1 writes one compact line, `false` leaves non-ASCII text unescaped, and `replace`
// puts U+FFFD for invalid UTF-8 where nlohmann would otherwise throw. Members come out in
// insertion order.
std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// U+FFFD in UTF-8, put in by utf8_lossy for each invalid prefix.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` = the length of the maximal
// invalid prefix to replace by one U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  // A byte that cannot start a sequence is skipped alone. `bad` is never below 1, so callers that
  // step by it always move on.
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after some lead bytes: E0 with less than A0 would be
    // overlong, and ED with more than 9F would encode a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // Likewise F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within
    // U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) {
      // The byte that failed is not counted, so it is read again as a possible start. For E2 82
      // 41, `bad` is 2 and the 41 survives as "A".
      bad = k;
      return 0;
    }
    // Only the first continuation byte has a special range; later ones use the full 80 to BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

// Valid sequences are copied whole, and each maximal invalid prefix becomes one replacement: "a",
// FF, "b" gives "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Errors

Error at(Pos pos, std::string_view message) {
  // Without a known position the message stands alone, rather than naming a meaningless line and
  // column.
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

// For a value of the right type that does not fit, such as -5 where an unsigned integer is wanted;
// a wrong type goes to invalid_type.
Error invalid_value(const Value& v, std::string_view unexpected, std::string_view expected) {
  return at(v.end(), fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error custom(const Value& v, std::string_view message) { return at(v.end(), message); }

Error out_of_range(const Value& v) { return at(v.end(), "number out of range"); }

// ---------------------------------------------------------------------------------------------
// Value

namespace {

// Rust's Display of an f64 (never an exponent), with ".0" added when there is no decimal point:
// the form serde prints in "floating point `{}`".
std::string rust_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // fmt's "{}" gives the shortest round-trip digits (sometimes with an exponent); Rust writes
  // the same digits out in full.
  std::string sh = fmt::format("{}", d);
  bool neg = false;
  std::size_t i = 0;
  if (sh[0] == '-') {
    neg = true;
    i = 1;
  }
  std::size_t epos = sh.find_first_of("eE");
  std::string_view mant = std::string_view(sh).substr(i, (epos == std::string::npos ? sh.size() : epos) - i);
  // atoi accepts the sign and leading zeros of an exponent, so "e-07" gives -7.
  int exp = epos == std::string::npos ? 0 : std::atoi(sh.c_str() + epos + 1);
  std::size_t dot = mant.find('.');
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // The number of digits before the point, as written; the stripping below and the exponent then
  // shift it.
  int int_len = static_cast<int>(dot == std::string_view::npos ? mant.size() : dot);
  // Strip leading zeros ("0.001" -> digits "1" with the point moved).
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // Each zero dropped from the front moves the point one place left. "0.001" has digits "0001" and
  // length 1; three zeros go, leaving "1" and -2, which prints as "0." then "00" then "1".
  int_len -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int point = int_len + exp;  // digits before the decimal point
  // Zero is pinned to one integer digit, so it prints as "0.0", or "-0.0" when the sign is set.
  if (digits == "0") point = 1;
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: for 12.5 they are "125" with `point` 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// Integers beyond 2^53 may be rounded, since a double cannot hold all of them exactly.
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

// Returns the first member with this key, or null. Later duplicates stay in the value, and count()
// reveals them. The pointer leads into this value's own members, so changing or destroying the
// value can invalidate it.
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

// Supplies the "what was found" half of invalid_type's message. Scalars show their content, while
// arrays and objects are named only by kind, so the text does not grow with their size.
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
          return fmt::format("floating point `{}`", rust_float(d_));
      }
      break;
    case Kind::String:
      // Quoted through debug_quoted, so line breaks and control characters from the input appear
      // escaped in the message.
      return "string " + debug_quoted(s_);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

nlohmann::json Value::to_nlohmann() const {
  switch (kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return b_;
    case Kind::Number:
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
      // Assignment by key makes the last duplicate win, where find() returns the first:
      // {"a":1,"a":2} becomes {"a":2}. nlohmann::json also sorts its keys, so the order of members
      // is lost.
      for (const auto& m : members_) o[m.key] = m.value.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

void Value::forget_positions() {
  before_ = Pos{};
  end_ = Pos{};
  // Nesting is capped, so is this recursion.
  for (auto& item : items_) item.forget_positions();
  for (auto& m : members_) {
    // The key's position lies in the member, not in its value, so it must be cleared separately.
    m.key_end = Pos{};
    m.value.forget_positions();
  }
}

// Works on a deep copy; the original keeps its positions for later errors.
Value Value::without_positions() const {
  Value v = *this;
  v.forget_positions();
  return v;
}

namespace {
// One level per call, never more than the reader's limit: past it a value reads as null.
Value convert_nlohmann(const nlohmann::json& j, int depth) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    // nlohmann's mark for a parse that failed without throwing also reads as null.
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::boolean(j.get<bool>());
    case T::number_unsigned:
      return Value::number_u64(j.get<std::uint64_t>());
    case T::number_integer:
      return Value::number_i64(j.get<std::int64_t>());
    case T::number_float:
      return Value::number_f64(j.get<double>());
    case T::string:
      return Value::string(j.get<std::string>());
    // JSON has no binary type, so the bytes become an array of integers from 0 to 255.
    case T::binary: {
      std::vector<Value> items;
      for (auto b : j.get_binary()) items.push_back(Value::number_u64(b));
      return Value::array(std::move(items));
    }
    case T::array: {
      // The top value has depth 0. A container at the limit is replaced by null, contents and all,
      // instead of failing the conversion; scalars at that depth are still kept.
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
      for (auto it = j.begin(); it != j.end(); ++it)
        members.push_back(Member{it.key(), Pos{}, convert_nlohmann(it.value(), depth + 1)});
      return Value::object(std::move(members));
    }
  }
  return Value::null();
}
}  // namespace

Value Value::from_nlohmann(const nlohmann::json& j) { return convert_nlohmann(j, 0); }

// Counts levels of arrays and objects, with scalars adding none: 5 gives 0, [] gives 1 and [[1]]
// gives 2.
std::size_t nesting_depth(const nlohmann::json& v) {
  // An explicit stack of (value, its depth): the value may nest far deeper than a thread's stack.
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    // The pair is copied, not bound by reference, because pop_back destroys the stack's entry on
    // the next line.
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    // For [[1]] the outer array is popped at depth 0 and sets `deepest` to 1; the inner one,
    // pushed at 1, sets it to 2; the number, pushed at 2, is skipped.
    for (const auto& e : *j) todo.push_back({&e, d + 1});
  }
  return deepest;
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
  // Non-negative integers are stored as U64, as the parser does, so I64 means a negative number.
  // read_u64 relies on this when it reports I64 as an invalid value.
  if (i >= 0) return number_u64(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Number;
  v.num_ = NumKind::I64;
  v.i_ = i;
  return v;
}
// Does not set the out-of-range mark, even for an infinity; the parser sets that mark itself.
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
// Takes the members as given: order is kept and duplicate keys are not merged.
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
public:
  // `keep_out_of_range`: a number beyond the range of a double is kept (marked) instead of
  // failing the document.
  Parser(std::string_view t, bool keep_out_of_range) : t_(t), keep_out_of_range_(keep_out_of_range) {}

  // Reads one value and stops right after it, so offset() then tells where the rest of the text
  // begins. Whatever follows is left for the caller to judge.
  Result<Value> value_at_top() {
    Value v;
    if (auto r = value(v); !r) return r.error();
    return v;
  }
  std::size_t offset() const { return i_; }

private:
  // Only a view: the text must outlive the parser. Strings are copied into the values, so the
  // result does not depend on it.
  std::string_view t_;
  bool keep_out_of_range_ = false;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the current line's first byte; a column is the distance from here, in bytes and not
  // characters.
  std::size_t line_start_ = 0;
  // Levels still available. enter() takes one and the closing bracket gives it back, so it limits
  // nesting and not the total number of containers.
  int depth_ = kMaxDepth;

  bool eof() const { return i_ >= t_.size(); }
  // Valid only when eof() is false; callers test that first.
  char peek() const { return t_[i_]; }
  // Consumed so far.
  Pos pos() const { return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
  // As if the next character were consumed too.
  Pos peek_pos() const { return eof() ? pos() : Pos{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  // For a fault in a character already consumed. peek_err is for one still unread and counts it
  // in, so both report a column that includes the offending character.
  Error err(std::string_view msg) const { return at(pos(), msg); }
  Error peek_err(std::string_view msg) const { return at(peek_pos(), msg); }

  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == '\n') {
        // The one place where the line count advances. That suffices because a raw line break is
        // legal only between tokens; inside a string it is an error.
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  Result<void> value(Value& out) {
    skip_ws();
    if (eof()) return peek_err("EOF while parsing a value");
    // Taken after the whitespace and before the first character, so errors about a refused array
    // or object point at its start.
    out.before_ = pos();
    char c = peek();
    Result<void> r;
    switch (c) {
      case 'n':
        r = ident("null");
        out.kind_ = Kind::Null;
        break;
      case 't':
        r = ident("true");
        out.kind_ = Kind::Bool;
        out.b_ = true;
        break;
      case 'f':
        r = ident("false");
        out.kind_ = Kind::Bool;
        out.b_ = false;
        break;
      case '"':
        // string() expects the opening quote to be consumed, while array() and object() consume
        // their own bracket in enter().
        ++i_;
        out.kind_ = Kind::String;
        r = string(out.s_);
        break;
      case '[':
        r = array(out);
        break;
      case '{':
        r = object(out);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          r = number(out);
        } else {
          return peek_err("expected value");
        }
    }
    if (!r) return r;
    out.end_ = pos();
    return {};
  }

  Result<void> ident(std::string_view word) {
    ++i_;  // the first letter was peeked
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) return err("EOF while parsing a value");
      // Consumed before it is compared, so the error counts the wrong letter: "nulx" fails at
      // column 4.
      char c = t_[i_++];
      if (c != word[k]) return err("expected ident");
    }
    return {};
  }

  // Checks JSON's grammar by hand before converting, because from_chars alone would accept forms
  // JSON forbids, such as "01". The value is then stored as U64, I64 or F64, whichever fits the
  // literal.
  Result<void> number(Value& out) {
    std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    // Integer part.
    if (eof()) return err("EOF while parsing a value");
    char c = t_[i_++];
    if (c == '0') {
      // A zero must stand alone in the integer part: "01" is refused at column 2, while "0.1" and
      // "0e1" go on.
      if (!eof() && peek() >= '0' && peek() <= '9') return peek_err("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return err("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof()) return peek_err("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return peek_err("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return err("EOF while parsing a value");
      char d = t_[i_++];
      if (!(d >= '0' && d <= '9')) return err("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string_view lit = t_.substr(start, i_ - start);
    out.kind_ = Kind::Number;
    // An integer too large for 64 bits is not an error; it falls through to the conversion to
    // double. 18446744073709551615 stays U64, and one more becomes F64.
    if (!is_float) {
      if (!neg) {
        std::uint64_t u;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          out.num_ = NumKind::U64;
          out.u_ = u;
          return {};
        }
      } else {
        std::int64_t v;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        // "-0" is not a negative integer: serde reads it as the float -0.0.
        if (ec == std::errc() && p == lit.data() + lit.size() && v < 0) {
          out.num_ = NumKind::I64;
          out.i_ = v;
          return {};
        }
      }
    }
    double d;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    // from_chars reports overflow and underflow with the same code and leaves `d` unset, so strtod
    // tells them apart: 1e400 gives infinity, 1e-400 gives zero.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is out of range.
      double probe = std::strtod(std::string(lit).c_str(), nullptr);
      if (std::isinf(probe)) {
        // parse() fails here. parse_prefix() keeps the number with its mark, so that it matters
        // only to a reader that uses it.
        if (!keep_out_of_range_) return err("number out of range");
        out.out_of_range_ = true;  // fails where it is read
      }
      d = probe;
    } else if (ec != std::errc()) {
      return err("invalid number");
    }
    out.num_ = NumKind::F64;
    out.d_ = d;
    return {};
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return err("EOF while parsing a string");
      char c = t_[i_++];
      n <<= 4;
      if (c >= '0' && c <= '9') n |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') n |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') n |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return err("invalid escape");
    }
    return n;
  }

  // After the opening quote.
  Result<void> string(std::string& out) {
    // Remembers an invalid sequence while reading goes on.
    bool bad_utf8 = false;
    while (true) {
      if (eof()) return err("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        // Checked once the string is whole, so an earlier fault of its own (an escape, a control
        // character, its end missing) is the one reported, as serde_json does.
        if (bad_utf8) return err("invalid unicode code point");
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return err("EOF while parsing a string");
        char e = t_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto n1 = hex4();
            if (!n1) return n1.error();
            std::uint32_t cp = *n1;
            // A low surrogate has no meaning without the high one before it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (eof()) return err("EOF while parsing a string");
              if (peek() != '\\') {
                // Steps over the unexpected character so that err(), which counts consumed bytes,
                // includes it in the column.
                ++i_;
                return err("unexpected end of hex escape");
              }
              ++i_;
              if (eof()) return err("EOF while parsing a string");
              if (peek() != 'u') {
                ++i_;
                return err("unexpected end of hex escape");
              }
              ++i_;
              auto n2 = hex4();
              if (!n2) return n2.error();
              if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
            }
            enc::append_utf8(out, cp);
            break;
          }
          default:
            return err("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      std::size_t bad;
      std::size_t n = utf8_seq(t_, i_, bad);
      if (n) {
        out.append(t_.substr(i_, n));
        i_ += n;
      } else {
        bad_utf8 = true;
        // The invalid bytes are dropped without a replacement, since the finished string will be
        // refused anyway.
        i_ += bad;
      }
    }
  }

  Result<void> enter() {
    // The bracket is still unread here, hence peek_err. With a limit of 3, two nested containers
    // pass and the third brings the count to zero and fails.
    if (--depth_ == 0) return peek_err("recursion limit exceeded");
    ++i_;
    return {};
  }

  Result<void> array(Value& out) {
    out.kind_ = Kind::Array;
    if (auto r = enter(); !r) return r;
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) return peek_err("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++i_;
        break;
      }
      // Before the first element a comma is not looked for, so "[,1]" fails in value() with
      // "expected value". After an element, the comma is required and must not be followed
      // directly by the closing bracket.
      if (!first) {
        if (c != ',') return peek_err("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) return peek_err("EOF while parsing a value");
        if (peek() == ']') return peek_err("trailing comma");
      }
      first = false;
      // The element is created first and filled in place. The reference stays good because parsing
      // it adds only to its own children, not to this array.
      out.items_.emplace_back();
      if (auto r = value(out.items_.back()); !r) return r;
    }
    // Gives the level back, so siblings do not add up: [[],[]] uses two levels, not three.
    ++depth_;
    return {};
  }

  Result<void> object(Value& out) {
    out.kind_ = Kind::Object;
    if (auto r = enter(); !r) return r;
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) return peek_err("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return peek_err("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (eof()) return peek_err("EOF while parsing a value");
        // `c` still held the comma; it must be read again for the two checks that follow.
        c = peek();
        if (c == '}') return peek_err("trailing comma");
      }
      first = false;
      if (c != '"') return peek_err("key must be a string");
      ++i_;
      Member m;
      if (auto r = string(m.key); !r) return r;
      skip_ws();
      // Stands after the key and any whitespace, before the colon. Record::run reports a duplicate
      // field here.
      m.key_end = pos();
      if (eof()) return peek_err("EOF while parsing an object");
      if (peek() != ':') return peek_err("expected `:`");
      ++i_;
      if (auto r = value(m.value); !r) return r;
      // Added only once its value is complete, and without looking for an equal key, so duplicates
      // stay in document order.
      out.members_.push_back(std::move(m));
    }
    ++depth_;
    return {};
  }
};

namespace {
Result<Prefix> parse_first(std::string_view text, bool keep_out_of_range) {
  Parser p(text, keep_out_of_range);
  auto v = p.value_at_top();
  if (!v) return v.error();
  return Prefix{std::move(*v), p.offset()};
}
}  // namespace

// Allows text after the value and keeps numbers beyond a double's range, marked. The caller gets
// the end offset and can pass it to expect_end.
Result<Prefix> parse_prefix(std::string_view text) { return parse_first(text, true); }

// Accepts only JSON's four whitespace characters from `from` to the end of the text.
Result<void> expect_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size()) return {};
  // Position of the first trailing character, consumed.
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < i; ++k)
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return at(Pos{line, static_cast<std::uint32_t>(i - line_start + 1)}, "trailing characters");
}

// The strict entry point: one value, nothing but whitespace around it, and a number out of range
// fails the document.
Result<Value> parse(std::string_view text) {
  auto p = parse_first(text, false);
  if (!p) return p.error();
  if (auto e = expect_end(text, p->end); !e) return e.error();
  return std::move(p->value);
}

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

// Looks for marked numbers that parse_prefix let through, at any depth, and reports the first one.
// It is for values accepted whole, where no typed reader visits each number.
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
      // The type is right and only the sign is wrong, so this is an invalid value and not an
      // invalid type.
      return invalid_value(v, fmt::format("integer `{}`", v.as_i64()), expected);
    // A float is refused even when it is whole: 1.0 is reported as "floating point `1.0`".
    case NumKind::F64:
      break;
  }
  return invalid_type(v, expected);
}

Result<std::int64_t> read_i64(const Value& v, std::string_view expected) {
  if (!v.is_number()) return invalid_type(v, expected);
  if (v.out_of_range()) return out_of_range(v);
  switch (v.num_kind()) {
    case NumKind::U64:
      // Compared as unsigned before the cast, so 9223372036854775808 is reported instead of
      // turning negative.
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

// Integers are accepted too, so 3 reads as 3.0.
Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  if (v.out_of_range()) return out_of_range(v);
  return v.as_double();
}

// `index` must be that of an existing element, the first one too many. For [1,2,3] read into two
// fields, the 3 begins after five bytes and is reported at column 6.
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

std::string Record::expected() const { return fmt::format("struct {}", name_); }

std::string Record::expected_len() const {
  return fmt::format("struct {} with {} element{}", name_, fields_.size(), fields_.size() == 1 ? "" : "s");
}

// Fills the fields from an object by key or from an array by position. It stops at the first
// error, so fields read before that have already been handed their values. An optional field that
// is absent never has its reader called.
Result<void> Record::run() const {
  if (v_.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : v_.members()) {
      std::size_t k = 0;
      while (k < fields_.size() && fields_[k].key != m.key) ++k;
      if (k == fields_.size()) continue;  // not ours: skipped
      // Tested before reading, so a repeated field fails without its reader running a second time.
      if (seen[k]) return at(m.key_end, fmt::format("duplicate field `{}`", m.key));
      seen[k] = true;
      if (auto r = fields_[k].read(m.value); !r) return r;
    }
    // Missing fields are looked for after all members are read, so a fault inside a member is
    // reported ahead of a missing one.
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
        return at(v_.end(), fmt::format("invalid length {}, expected {}", k, expected_len()));
      }
    }
    // Checked last, so a bad element among the expected ones is reported before the surplus.
    if (items.size() > fields_.size()) return detail::seq_too_long(v_, fields_.size());
    return {};
  }
  return invalid_type(v_, expected());
}

// The debug form of a string: quoted, with \" \\ \n \r \t \0 and \u{..} for other controls.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the C1 controls, are escaped like the others.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
        } else {
          // Bytes of other multi-byte characters pass through one at a time, so non-ASCII text
          // stays readable.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ulo::json
