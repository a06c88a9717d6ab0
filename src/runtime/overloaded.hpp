#pragma once
// Exhaustive visiting: `std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v)` fails to
// build when a new alternative of `v` has no handler, where an `if constexpr` chain would skip it.
#include <cstddef>
#include <string_view>
#include <variant>

namespace ulo::rt {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// True when a table of names has exactly one entry per alternative of the variant `V`.
template <class V, std::size_t N>
inline constexpr bool names_cover = std::variant_size_v<V> == N;

}  // namespace ulo::rt
