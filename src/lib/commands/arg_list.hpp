#pragma once
// A command's arguments spelled once: a list of typed keys that gives both its row's `args` and
// the values its body reads, in that order, with the readers `ArgKind` names.
//
//   inline constexpr std::tuple kUloAtArgs{Arg<ArgKind::number>{"x"}, Arg<ArgKind::number>{"y"}};
//   row:  .args = arg_defs(kUloAtArgs)
//   body: auto args = read_args(inv, kUloAtArgs); if (!args) return;   // rejected already
//         auto [x, y] = *args;
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/invoke.hpp"
#include "lib/commands/commands.hpp"
#include "lib/commands/commands_args.hpp"

namespace ulo_lib {

// One argument: its key, and by its kind the reader and the value's type.
template <ArgKind K>
struct Arg {
  static constexpr ArgKind kind = K;
  std::string_view key;
};

namespace detail {
template <ArgKind K>
struct ArgRead;
template <>
struct ArgRead<ArgKind::text> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return ulo::fw::arg_text(inv, key); }
};
template <>
struct ArgRead<ArgKind::number> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return ulo::fw::arg_number(inv, key); }
};
template <>
struct ArgRead<ArgKind::unsigned_int> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return ulo::fw::arg_unsigned(inv, key); }
};
template <>
struct ArgRead<ArgKind::integer> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return ulo::fw::arg_integer(inv, key); }
};
template <>
struct ArgRead<ArgKind::flag> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return ulo::fw::arg_flag(inv, key); }
};
template <>
struct ArgRead<ArgKind::optional_text> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) {
    return ulo::fw::arg_optional_text(inv, key);
  }
};
template <>
struct ArgRead<ArgKind::page> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return arg_page(inv, key); }
};
template <>
struct ArgRead<ArgKind::action> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return arg_action(inv, key); }
};
template <>
struct ArgRead<ArgKind::areas> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return arg_areas(inv, key); }
};
template <>
struct ArgRead<ArgKind::draft_edits> {
  static auto read(const ulo::fw::Invocation& inv, std::string_view key) { return arg_draft_edits(inv, key); }
};
}  // namespace detail

// The type an argument of kind K reads as.
template <ArgKind K>
using ArgValue = std::decay_t<
    decltype(detail::ArgRead<K>::read(std::declval<const ulo::fw::Invocation&>(), std::string_view{}).value())>;

// The row's `args` of a list.
template <ArgKind... K>
std::vector<ArgDef> arg_defs(const std::tuple<Arg<K>...>& list) {
  return std::apply([](const auto&... a) { return std::vector<ArgDef>{ArgDef{a.key, a.kind}...}; }, list);
}

// Reads the list's arguments in order. On the first refusal the call is rejected with the
// reader's text and none is given.
template <ArgKind... K>
std::optional<std::tuple<ArgValue<K>...>> read_args(ulo::fw::Invocation& inv, const std::tuple<Arg<K>...>& list) {
  std::tuple<std::optional<ArgValue<K>>...> got;
  auto read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& arg, auto& out) {
      auto r = detail::ArgRead<std::decay_t<decltype(arg)>::kind>::read(inv, arg.key);
      if (!r) {
        inv.reject_text(r.error());
        return false;
      }
      out = std::move(r.value());
      return true;
    };
    return (one(std::get<I>(list), std::get<I>(got)) && ...);
  };
  if (!read_all(std::index_sequence_for<Arg<K>...>{})) return std::nullopt;
  return std::apply([](auto&... v) { return std::tuple<ArgValue<K>...>{std::move(*v)...}; }, got);
}

}  // namespace ulo_lib
