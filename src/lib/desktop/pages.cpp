// The pages and notes windows.
#include "lib/desktop/pages.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/base/state.hpp"
#include "lib/desktop/desktop.hpp"
#include "runtime/async.hpp"
#include "runtime/ascii.hpp"
#include "runtime/log.hpp"
#include "runtime/server_url.hpp"

namespace ulo_lib {

std::optional<Page> page_from_name(std::string_view name) {
  if (name == "connect") return Page::Connect;
  if (name == "live") return Page::Live;
  return std::nullopt;
}

std::string_view page_fragment(Page page) { return page == Page::Connect ? "connections" : "live"; }

namespace {
constexpr std::string_view kPagesLog = "ulo_lib";

std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

ulo::Result<std::string> checked_address(std::string text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return ulo::Error(u.error().message());
  return text;
}
}  // namespace

std::optional<std::string> address_origin(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return std::nullopt;
  auto scheme = ulo::enc::ascii_lower(u->scheme());
  auto def = default_port(scheme);
  if (!def || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  auto host = ulo::enc::ascii_lower(u->encoded_host());
  std::string port(u->port());
  if (port.empty() || port == *def) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool same_origin(std::string_view address, std::string_view text) {
  auto a = address_origin(address);
  auto b = address_origin(text);
  return a && b && *a == *b;
}

void hand_off_refused_address(AppHandle& app, const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  std::string scheme = u ? ulo::enc::ascii_lower(u->scheme()) : std::string();
  if (scheme == "http" || scheme == "https") {
    ulo::log::info(kPagesLog, "opening {} in the browser", address_origin(address).value_or(scheme + "://"));
    if (auto r = app.open_url(address); !r) ulo::log::warn(kPagesLog, "opening the browser: {}", r.error());
    return;
  }
  ulo::log::warn(kPagesLog, "the pages window refused a {} address", scheme);
}

bool on_navigation(AppHandle& app, const std::string& address) {
  // Read afresh: a changed server setting counts from the next navigation.
  if (same_origin(address, ulo::server_base_url())) return true;
  hand_off_refused_address(app, address);
  return false;
}

void raise_window(ulo::fw::Window& w) {
  (void)w.unminimize();
  (void)w.show();
  if (auto r = w.set_always_on_top(true); !r) ulo::log::warn(kPagesLog, "raising {}: {}", w.label(), r.error());
  (void)w.set_focus();
  (void)w.set_always_on_top(false);
}

namespace {
ulo::fw::WindowSpec server_window(const App& app, std::string label, std::string address, std::string title, int w,
                                  int h) {
  ulo::fw::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(address);
  spec.title = std::move(title);
  spec.width = w;
  spec.height = h;
  std::weak_ptr<AppHandle> weak = app;
  spec.on_navigation = [weak](const std::string& url) {
    auto a = weak.lock();
    return a ? on_navigation(*a, url) : false;
  };
  // A page's request for a new window goes through the same check (never a new window here).
  spec.on_new_window = [weak](const std::string& url) {
    if (auto a = weak.lock(); a && !same_origin(url, ulo::server_base_url())) hand_off_refused_address(*a, url);
  };
  return spec;
}

std::string path_of(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  return u ? std::string(u->encoded_path()) : std::string();
}
}  // namespace

ulo::Result<void> open_pages_window(const App& app, Page page) {
  auto* desk = desktop_of(app);
  if (!desk) return ulo::Error("no desktop application");
  auto fragment = std::string(page_fragment(page));
  auto address = checked_address(ulo::server_base_url() + "/connect#" + fragment);
  if (!address) return address.error();
  auto win = desk->window("pages");
  if (!win) {
    ulo::log::info(kPagesLog, "opening the pages window at {}", address.value());
    auto built = desk->build_window(server_window(app, "pages", address.value(), "Tolvex", 480, 640));
    if (!built) return built.error();
    raise_window(*built.value());
    return {};
  }
  auto now = win->url();
  ulo::Result<void> r;
  if (now && path_of(now.value()) == "/connect")
    r = win->eval(fmt::format("location.hash = {}", nlohmann::json(fragment).dump()));
  else r = win->navigate(address.value());
  if (!r) return r.error();
  raise_window(*win);
  return {};
}

ulo::rt::Task<void> open_live_tab(App app) {
  if (auto r = open_pages_window(app, Page::Live); !r) ulo::log::error(kPagesLog, "opening the live tab: {}", r.error());
  co_return;
}

void open_window_job(App app, std::string label, std::string address, std::string title) {
  auto* desk = desktop_of(app);
  if (!desk) return;
  auto built =
      desk->build_window(server_window(app, label, std::move(address), std::move(title), 560, 820));
  if (!built) {
    ulo::log::error(kPagesLog, "opening the {} window: {}", label, built.error());
    return;
  }
  raise_window(*built.value());
}

void open_notes_window(const App& app) {
  auto* desk = desktop_of(app);
  if (!desk) return;
  if (auto win = desk->window("notes")) {
    raise_window(*win);
    return;
  }
  auto address = checked_address(ulo::server_base_url() + "/notes/page");
  if (!address) {
    ulo::log::error(kPagesLog, "{} url: {}", "notes", address.error());
    return;
  }
  ulo::log::info(kPagesLog, "opening the {} window at {}", "notes", address.value());
  (void)app->state().tasks->spawn_blocking(
      [app, a = address.value()]() { open_window_job(app, "notes", a, "Tolvex \u2014 notes"); });
}

}  // namespace ulo_lib
