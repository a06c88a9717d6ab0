#pragma once
// Conversions between the reader's tree and nlohmann's.
#include <nlohmann/json.hpp>

#include "runtime/json.hpp"

namespace ulo::json::detail {

// `j` as a tree, `depth` levels below the top already: one level per call, never more than the
// reader's limit, and past it a value reads as null.
Value convert_nlohmann(const nlohmann::json& j, int depth);

}  // namespace ulo::json::detail
