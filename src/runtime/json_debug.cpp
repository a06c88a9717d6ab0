// The debug forms error texts quote values in: strings in quotes with escapes, floats in full.
#include "runtime/json_debug.hpp"

#include <cmath>
#include <cstdlib>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace ulo::json {

namespace detail {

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
  int exp = epos == std::string::npos ? 0 : std::atoi(sh.c_str() + epos + 1);
  std::size_t dot = mant.find('.');
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int int_len = static_cast<int>(dot == std::string_view::npos ? mant.size() : dot);
  // Strip leading zeros ("0.001" -> digits "1" with the point moved).
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  int_len -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int point = int_len + exp;  // digits before the decimal point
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
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace detail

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
        } else if (auto seq = enc::utf8_at(s, i); seq.valid && seq.cp >= 0x80 && seq.cp <= 0x9F) {
          // U+0080..U+009F, the C1 controls, are escaped like the others.
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(seq.cp));
          i += seq.len - 1;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ulo::json
