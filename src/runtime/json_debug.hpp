#pragma once
// How error texts show the values they quote (strings through `debug_quoted` in json.hpp).
#include <string>

namespace ulo::json::detail {

// Rust's Display of an f64 (never an exponent), with ".0" added when there is no decimal point:
// the form serde prints in "floating point `{}`".
std::string rust_float(double d);

}  // namespace ulo::json::detail
