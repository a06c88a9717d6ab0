// The strict reader. It is our own (not nlohmann's parser): it must refuse a byte order mark, keep
// duplicate keys and member order, and know where each value stands, none of which nlohmann
// gives. Its texts and positions follow serde_json, so that a position means "how far reading
// got": line from 1, column = bytes consumed on that line.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "runtime/encoding.hpp"
#include "runtime/json.hpp"

namespace ulo::json {

// Recursive descent over one piece of text: value() picks a reader by the first character, array()
// and object() call back into it, and each reader moves the shared cursor i_ forward. Values are
// filled in place through an out parameter and stamped with before_ and end_ from that cursor. The
// first failure travels up as a Result and ends the reading, so nothing is restored after it. One
// Parser reads one value and leaves offset() just past it; parse() then has expect_end() refuse
// whatever follows except whitespace, while parse_prefix() hands the offset back.
class Parser {
public:
  // `keep_out_of_range`: a number beyond the range of a double is kept (marked) instead of
  // failing the document.
  Parser(std::string_view t, bool keep_out_of_range) : t_(t), keep_out_of_range_(keep_out_of_range) {}

  Result<Value> value_at_top() {
    Value v;
    if (auto r = value(v); !r) return r.error();
    return v;
  }
  std::size_t offset() const { return i_; }

private:
  // A view, so the text must outlive the Parser; strings are copied into the tree as they are
  // read.
  std::string_view t_;
  bool keep_out_of_range_ = false;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the current line's first byte. Only skip_ws() moves it and line_: a raw newline
  // inside a string is refused, so no token spans two lines.
  std::size_t line_start_ = 0;
  // Counts down as containers open and up as they close; see enter().
  int depth_ = kMaxDepth;

  bool eof() const { return i_ >= t_.size(); }
  // Needs !eof(): there is no bounds check here.
  char peek() const { return t_[i_]; }
  // Consumed so far.
  Pos pos() const { return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
  // As if the next character were consumed too.
  Pos peek_pos() const { return eof() ? pos() : Pos{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  Error err(std::string_view msg) const { return at(pos(), msg); }
  // For a fault seen but not yet consumed. In `[1 2]` the cursor stands at offset 3 when the 2 is
  // met; pos() would say column 3, this says column 4.
  Error peek_err(std::string_view msg) const { return at(peek_pos(), msg); }

  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == '\n') {
        ++i_;
        ++line_;
        // The newline counts as the last byte of the old line, so the new line starts at column 0
        // with nothing consumed.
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
    // Taken after the whitespace, so it points right at the value: in `[ 7]` before_ is column 2
    // and end_ is column 3.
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
        // The quote is consumed here because string() starts after it, for values and object keys
        // alike.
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
    // A value that failed gets no end_; the caller drops it along with the rest of the tree.
    if (!r) return r;
    out.end_ = pos();
    return {};
  }

  Result<void> ident(std::string_view word) {
    ++i_;  // the first letter was peeked
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) return err("EOF while parsing a value");
      char c = t_[i_++];
      // The wrong letter is already consumed, so the column includes it: `nuxl` fails at column 3.
      if (c != word[k]) return err("expected ident");
    }
    return {};
  }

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
      // A zero may not be followed by another digit: `01` fails at column 2, on the 1.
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
    // By now the literal fits JSON's number grammar, so the conversions below only have to decide
    // which type can hold it.
    std::string_view lit = t_.substr(start, i_ - start);
    out.kind_ = Kind::Number;
    if (!is_float) {
      if (!neg) {
        std::uint64_t u;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          // An integer too big for 64 bits does not fail; it falls through to the double below, so
          // 18446744073709551616 is kept as a floating point number.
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
    // from_chars gives this one code for both overflow and underflow and leaves d unset, so strtod
    // decides: 1e400 gives infinity, 1e-400 gives zero. The copy into a string supplies the
    // terminator strtod needs.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is out of range.
      double probe = std::strtod(std::string(lit).c_str(), nullptr);
      if (std::isinf(probe)) {
        if (!keep_out_of_range_) return err("number out of range");
        // The value stays a Number holding infinity, so whoever reads it must look at this mark
        // first, as the readers in json_read.cpp do.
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
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (eof()) return err("EOF while parsing a string");
              if (peek() != '\\') {
                // The character that should have been a backslash is consumed first, so the
                // reported column counts it.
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
      // Covers the raw newline too, which keeps the line bookkeeping in skip_ws() right.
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
      std::size_t n = enc::utf8_valid_len(t_, i_, bad);
      if (n) {
        out.append(t_.substr(i_, n));
        i_ += n;
      } else {
        // The bad bytes are stepped over and not copied, and reading goes on to the closing quote,
        // where the flag turns into the error.
        bad_utf8 = true;
        i_ += bad;
      }
    }
  }

  Result<void> enter() {
    // Tested before the bracket is consumed, so the error points at the bracket itself. Since
    // reaching 0 already fails, at most kMaxDepth - 1 containers are open at once; this also
    // bounds the recursion of value().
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
      // Accepts the end for an empty list or after an element; a `]` right after a comma is caught
      // below as a trailing comma.
      if (c == ']') {
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return peek_err("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) return peek_err("EOF while parsing a value");
        if (peek() == ']') return peek_err("trailing comma");
      }
      first = false;
      // The element is built directly in its slot. Reading it only grows its own items_ and
      // members_, never this vector, so the reference to back() stays valid.
      out.items_.emplace_back();
      if (auto r = value(out.items_.back()); !r) return r;
    }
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
        c = peek();
        if (c == '}') return peek_err("trailing comma");
      }
      first = false;
      if (c != '"') return peek_err("key must be a string");
      ++i_;
      Member m;
      if (auto r = string(m.key); !r) return r;
      skip_ws();
      // Taken after the whitespace that follows the key: in `{"a" :1}` it is column 5.
      // Record::run() reports a duplicate field here.
      m.key_end = pos();
      if (eof()) return peek_err("EOF while parsing an object");
      if (peek() != ':') return peek_err("expected `:`");
      ++i_;
      if (auto r = value(m.value); !r) return r;
      // Repeats are not looked for: Value::find() returns the first of them and Record::run()
      // refuses a repeated field it knows.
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

// Numbers beyond a double are kept and marked here, so they fail only if something reads them.
Result<Prefix> parse_prefix(std::string_view text) { return parse_first(text, true); }

// `from` is an offset into the whole text, and the lines are counted again from its start, so the
// position is relative to the document. With text `1 x` and from 1, the x at offset 2 is reported
// at column 3.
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

Result<Value> parse(std::string_view text) {
  // With false, a number beyond a double fails the document at once, so no value from here carries
  // the out-of-range mark.
  auto p = parse_first(text, false);
  if (!p) return p.error();
  if (auto e = expect_end(text, p->end); !e) return e.error();
  return std::move(p->value);
}

}  // namespace ulo::json
