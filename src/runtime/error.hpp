#pragma once
// Errors as values: an error has its own text and, optionally, the error it wraps (its cause).
// "{}" prints the error's own text (the outermost context); "{:?}" prints the whole chain,
// outermost first, joined by ": ". A typed payload (for instance the HTTP answer of a refused
// handshake) can ride on any member of the chain and be found again with `find<T>()`.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace ulo {

class Error {
public:
  Error() : node_(std::make_shared<Node>()) {}
  explicit Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }
  template <class P>
  Error(std::string message, P payload) : Error(std::move(message)) {
    node_->payload = std::make_shared<const std::any>(std::move(payload));
  }

  // A new error whose own text is `outer` and whose cause is this error.
  [[nodiscard]] Error context(std::string outer) const {
    Error e(std::move(outer));
    e.node_->cause = node_;
    return e;
  }
  // The same, with a typed payload on the new outer member.
  template <class P>
  [[nodiscard]] Error context(std::string outer, P payload) const {
    Error e(std::move(outer), std::move(payload));
    e.node_->cause = node_;
    return e;
  }

  const std::string& message() const { return node_->message; }
  bool has_cause() const { return node_->cause != nullptr; }
  // The wrapped error; an empty error when there is none.
  Error cause() const { return node_->cause ? Error(node_->cause) : Error(); }
  // The innermost error of the chain.
  Error root() const {
    std::shared_ptr<const Node> n = node_;
    while (n->cause) n = n->cause;
    return Error(n);
  }
  // Every text of the chain, outermost first, joined by ": ".
  std::string chain() const {
    std::string out = node_->message;
    for (auto n = node_->cause; n; n = n->cause) {
      out += ": ";
      out += n->message;
    }
    return out;
  }
  // True when any member of the chain's own text starts with `prefix`.
  bool chain_has_prefix(std::string_view prefix) const {
    for (std::shared_ptr<const Node> n = node_; n; n = n->cause)
      if (std::string_view(n->message).starts_with(prefix)) return true;
    return false;
  }
  // The first payload of type P, walking from the outermost member to the innermost.
  template <class P>
  const P* find() const {
    for (std::shared_ptr<const Node> n = node_; n; n = n->cause)
      if (n->payload && n->payload->type() == typeid(P)) return std::any_cast<P>(n->payload.get());
    return nullptr;
  }
  // The payload of this member alone.
  template <class P>
  const P* payload() const {
    if (node_->payload && node_->payload->type() == typeid(P)) return std::any_cast<P>(node_->payload.get());
    return nullptr;
  }

private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const std::any> payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::const_pointer_cast<Node>(std::move(n))) {}
  std::shared_ptr<Node> node_;
};

// Result<T>: a value or an Error. Result<void> is success or an Error.
template <class T>
class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }
  // Wraps the error (if any) with an outer context sentence.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::get<1>(v_).context(std::move(outer));
  }

private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  Result context(std::string outer) && {
    if (ok()) return {};
    return e_->context(std::move(outer));
  }

private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace ulo

// "{}" gives the error's own text, "{:?}" the chain.
template <>
struct fmt::formatter<ulo::Error> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const ulo::Error& e, Ctx& ctx) const {
    return debug ? fmt::format_to(ctx.out(), "{}", e.chain()) : fmt::format_to(ctx.out(), "{}", e.message());
  }
};
