#include "runtime/version.hpp"

namespace ulo {
namespace {
// One copy of the text with a NUL on each side: a release for the tests is made from a build by
// writing another version of the same length over it (tests/install). A literal in the header
// was kept once per translation unit in an unoptimised build, and an optimised one may copy its
// bytes into code.
constexpr char kVersionText[] = "\0"
                                "0.4.45";
}  // namespace
const char* const kVersion = kVersionText + 1;
}  // namespace ulo
