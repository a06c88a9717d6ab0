// The command table and the dispatcher.
#include "lib/shell/commands.hpp"

#include "runtime/async.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace {
// The page's console, forwarded ("[webview] {}").
void js_log(const App&, ulo::fw::Invocation& inv) {
  std::string level, message;
  if (!read_arg(inv, ulo::fw::arg_text(inv, "level"), level)) return;
  if (!read_arg(inv, ulo::fw::arg_text(inv, "message"), message)) return;
  if (level == "error")
    ulo::log::error("ulo_lib", "[webview] {}", message);
  else if (level == "warn")
    ulo::log::warn("ulo_lib", "[webview] {}", message);
  else if (level == "debug")
    ulo::log::debug("ulo_lib", "[webview] {}", message);
  else
    ulo::log::info("ulo_lib", "[webview] {}", message);
  inv.resolve(nullptr);
}
}  // namespace

const std::vector<Command>& command_table() {
  // Rows are added as the command bodies are built; a name without a row is answered by the
  // framework as not found.
  static const std::vector<Command> table = {
      {"js_log", Runs::AtOnce, js_log},
  };
  return table;
}

bool handle_invoke(const App& app, ulo::fw::Invocation&& inv) { return handle_invoke(app, std::move(inv), command_table()); }

bool handle_invoke(const App& app, ulo::fw::Invocation&& inv, const std::vector<Command>& table) {
  for (const auto& c : table) {
    if (c.name != inv.name()) continue;
    if (c.runs == Runs::AtOnce) {
      c.body(app, inv);
      return true;
    }
    // As a task: the whole call moves into it; nothing waits for it.
    auto shared = std::make_shared<ulo::fw::Invocation>(std::move(inv));
    auto task = c.task;
    if (!task) {
      shared->reject_text(ulo::fw::not_found_text(c.name));
      return true;
    }
    (void)ulo::rt::spawn([app, shared, task]() { return task(app, shared); });
    return true;
  }
  return false;
}

}  // namespace ulo_lib
