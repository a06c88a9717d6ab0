#pragma once
// One command call from a page: its name, its keyed JSON arguments, the calling window and page,
// and the responder that answers it exactly once (resolve or reject), at once or later, from any
// thread. A call dropped without an answer is rejected with "command {} ended without an answer".
//
//   bool handle(fw::Invocation inv) {
//     if (inv.name() != "echo") return false;          // the framework answers "not found"
//     inv.resolve(inv.args());                          // or later: move `inv` into a task
//     return true;
//   }
//
// Argument readers give the value or the framework's rejection text, e.g.
//   auto x = fw::arg_number(inv, "x"); if (!x) { inv.reject_text(x.error()); return true; }
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

// Kept out of this widely included header (its enumerators meet X11's macros): runtime/json.hpp.
namespace ulo::json {
class Value;
}

namespace ulo::fw {

// A responder may override only the plain `resolve`: the ordered form then converts to it, which
// is what hiding it in a derived class means here, so -Woverloaded-virtual has nothing to say.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
class Responder {
public:
  virtual ~Responder() = default;
  // Exactly one answer is ever given. A resolved value keeps its object members in the order they
  // were put (a record answers with its fields in their declared order). A responder that only
  // takes the plain form gets the value converted, its members then in key order.
  virtual void resolve(nlohmann::ordered_json value) { resolve(nlohmann::json(value)); }
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json value) = 0;
};
#pragma GCC diagnostic pop

class Invocation {
public:
  Invocation() = default;
  // `args_tree`: the arguments as the strict reader read them from the page's message (see
  // `arg_tree`); none when the call did not come as a text (the tree is then made from `args`).
  Invocation(std::string name, nlohmann::json args, bool raw_body, std::string label, std::string page_url,
             std::unique_ptr<Responder> responder, std::shared_ptr<const ulo::json::Value> args_tree = nullptr);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  const std::string& name() const { return name_; }
  // The payload: normally an object. When it is not an object every argument counts as missing.
  const nlohmann::json& args() const { return args_; }
  // The same payload as the strict reader read it, when the call came from a page's message.
  const ulo::json::Value* args_tree() const { return tree_.get(); }
  // The page sent raw bytes: no argument can be read.
  bool raw_body() const { return raw_; }
  const std::string& window_label() const { return label_; }
  const std::string& page_url() const { return page_url_; }
  bool answered() const { return !responder_; }

  // Build records as nlohmann::ordered_json (json::object()): their members go out in that order.
  void resolve(nlohmann::ordered_json value);
  void reject(nlohmann::json value);
  void reject_text(std::string text) { reject(nlohmann::json(std::move(text))); }

private:
  std::string name_;
  nlohmann::json args_;
  std::shared_ptr<const ulo::json::Value> tree_;
  bool raw_ = false;
  std::string label_;
  std::string page_url_;
  std::unique_ptr<Responder> responder_;
};

// The command dispatcher the application calls for every call that passed the access check.
// True: the call is (or will be) answered by the dispatcher. False: not a command; the framework
// rejects it with "command {} not found".
using InvokeHandler = std::function<bool(Invocation&&)>;

// The framework's own rejection texts.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command, std::string_view label, std::string_view origin);
// A call whose payload is raw bytes, for a command that reads `key`.
std::string missing_key_text(std::string_view command, std::string_view key);
// A required argument whose member is missing: refused as a wrong one is, naming the member.
std::string missing_arg_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view complaint);

// Argument readers of the command surface. Each gives the value, or the rejection text (missing
// member, wrong kind, raw payload).
struct ArgError {
  std::string text;
};
template <class T>
class ArgResult {
public:
  ArgResult(T v) : v_(std::move(v)) {}
  ArgResult(ArgError e) : e_(std::move(e.text)) {}
  bool ok() const { return v_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *v_; }
  const T& value() const { return *v_; }
  // The rejection text (when !ok()).
  const std::string& error() const { return e_; }

private:
  std::optional<T> v_;
  std::string e_;
};

ArgResult<std::string> arg_text(const Invocation& inv, std::string_view key);
ArgResult<double> arg_number(const Invocation& inv, std::string_view key);
ArgResult<std::uint64_t> arg_unsigned(const Invocation& inv, std::string_view key);
ArgResult<std::int64_t> arg_integer(const Invocation& inv, std::string_view key);
ArgResult<bool> arg_flag(const Invocation& inv, std::string_view key);
ArgResult<std::optional<std::string>> arg_optional_text(const Invocation& inv, std::string_view key);
// The raw member (for list readers of the commands): missing member / raw payload are refused.
ArgResult<nlohmann::json> arg_value(const Invocation& inv, std::string_view key);
// The member as the strict reader read it, for readers of records: members repeated inside it are
// kept (so a record refuses them), no positions. Of two members named `key` the last counts, as in
// `args()`. Without a tree (a call not made from a page's text) it is made from `args()`, and a
// member nested deeper than the reader allows is refused with "recursion limit exceeded".
ArgResult<ulo::json::Value> arg_tree(const Invocation& inv, std::string_view key);

// How a reader names a JSON value it refuses: "integer `5`", "string \"x\"", "a map", ...
std::string kind_of(const nlohmann::json& v);

}  // namespace ulo::fw
