// The messages a page sends through the bridge: the nonce and access checks, commands handed to
// the invoke handler, event listeners kept per window.
#include <exception>

#include "framework/application_impl.hpp"
#include "framework/bridge.hpp"
#include "runtime/log.hpp"

namespace ulo::fw {

namespace {
// Answers each message a page sends: it checks the nonce, then the access table, then hands a
// command to the invoke handler or updates the window's listeners. The refusals before the
// handover go straight through `reply`; once an `Invocation` exists it owns the reply, and answers
// go through it. `Application::emit` reads the same listeners on the main thread without a lock,
// so they must be changed on that thread only.
constexpr const char* kMessagesLog = "ulo_lib";

class BridgeResponder final : public Responder {
public:
  explicit BridgeResponder(platform::MessageReplyPtr r) : r_(std::move(r)) {}
  void resolve(nlohmann::ordered_json value) override { r_->send(reply_ok(value)); }
  // Both forms are overridden so that an ordered value reaches the page without losing its member
  // order.
  void resolve(nlohmann::json value) override { r_->send(reply_ok(nlohmann::ordered_json(value))); }
  void reject(nlohmann::json value) override { r_->send(reply_err(value)); }

private:
  platform::MessageReplyPtr r_;
};

bool command_named(const AccessTable& t, std::string_view name) {
  for (const auto& e : t.entries)
    for (const auto& c : e.commands)
      if (c == name) return true;
  return false;
}
}  // namespace

// Runs on the main thread for every page message.
void Application::handle_message(WindowImpl& win, std::string body, std::string page_url,
                                 platform::MessageReplyPtr reply) {
  auto m = parse_bridge_message(body);
  // An unreadable message and a wrong nonce get the same refusal. `!m` must stand first, as `m`
  // has no value after a failed read.
  if (!m || m->nonce != win.nonce) {
    reply->send(reply_err("the native bridge is not available in this frame"));
    return;
  }
  const auto& table = context_.access;
  // Used for the refusal texts only; `allowed` gets the full `page_url`.
  std::string origin = origin_of(page_url).value_or(page_url);
  if (m->kind == "invoke") {
    // A name in no entry of the table is no command at all; a known one must be granted.
    if (!command_named(table, m->name)) {
      reply->send(reply_err(not_found_text(m->name)));
      return;
    }
    if (!allowed(table, m->name, win.label, page_url)) {
      reply->send(reply_err(not_allowed_text(m->name, win.label, origin)));
      return;
    }
    // Copied because `*m` is moved away next, and the later texts still need the name.
    const std::string name = m->name;
    Invocation inv =
        invocation_of(std::move(*m), win.label, page_url, std::make_unique<BridgeResponder>(std::move(reply)));
    bool taken = false;
    try {
      taken = impl_->invoke ? impl_->invoke(std::move(inv)) : false;
    } catch (const std::exception& e) {
      ulo::log::error(kMessagesLog, "command {} failed: {}", name, e.what());
      // The page gets a fixed text, while the exception's own goes to the log. A handler that
      // moved the call out before throwing leaves `inv` answered, so nothing is sent twice.
      if (!inv.answered()) inv.reject_text(fmt::format("command {} failed", name));
      return;
    }
    if (!taken && !inv.answered()) inv.reject_text(not_found_text(name));
    return;
  }
  if (m->kind == "listen" || m->kind == "unlisten") {
    bool listen = m->kind == "listen";
    auto perm = listen ? kListenCommand : kUnlistenCommand;
    if (!allowed(table, perm, win.label, page_url)) {
      reply->send(reply_err(not_allowed_text(listen ? "listen" : "unlisten", win.label, origin)));
      return;
    }
    if (!valid_event_name(m->name)) {
      reply->send(reply_err(fmt::format("invalid event name {}", m->name)));
      return;
    }
    if (listen) {
      win.listeners[m->name].insert(m->id);
    } else if (auto it = win.listeners.find(m->name); it != win.listeners.end()) {
      it->second.erase(m->id);
      // An event without ids is removed, because `emit` sends a script for any event that still
      // has an entry.
      if (it->second.empty()) win.listeners.erase(it);
    }
    // Dropping an unknown id or event still succeeds, with null.
    reply->send(reply_ok(listen ? nlohmann::json(m->id) : nlohmann::json()));
    return;
  }
  reply->send(reply_err(fmt::format("unknown bridge message {}", m->kind)));
}

}  // namespace ulo::fw
