#pragma once
// The server's own pages in windows of their own: "pages" (the connect page, views
// "connections" and "live") and "notes" (the notes page). Built on first request, brought to the
// front on every request. Both windows keep to the server's origin: any other address is refused
// and, when it is a web address, handed to the system's browser.
#include <optional>
#include <string>
#include <string_view>

#include "framework/window.hpp"
#include "lib/app.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

// The views of the server's connect page that the pages window shows.
enum class Page { Connect, Live };

// "connect" / "live"; none for any other text (exact, case-sensitive).
std::optional<Page> page_from_name(std::string_view name);
// The fragment of the connect page: "connections" / "live".
std::string_view page_fragment(Page page);

// The origin of an address as the WHATWG URL standard defines it: "scheme://host[:port]" with
// the scheme's default port left out; none for an address that does not parse or has an opaque
// origin (file:, data:, mailto:, ...).
std::optional<std::string> address_origin(std::string_view address);
// True when both parse and have the same (non-opaque) origin.
bool same_origin(std::string_view address, std::string_view text);

// A refused navigation: web addresses go to the browser (only the origin is logged), any other
// scheme is logged and dropped.
void hand_off_refused_address(AppHandle& app, const std::string& address);
// The navigation check of the server windows: the current server address's origin only.
bool on_navigation(AppHandle& app, const std::string& address);

// Unminimise, show, on top, focus, off top (only the on-top failure is logged).
void raise_window(ulo::fw::Window& window);

// Builds, re-targets or raises the pages window (blocks on the main thread; not there).
ulo::Result<void> open_pages_window(const App& app, Page page);
// The live view, from the tray and the history key; a failure is logged.
ulo::rt::Task<void> open_live_tab(App app);
// The notes window: raised when it exists, else built on the blocking pool. Returns at once.
void open_notes_window(const App& app);
void open_window_job(App app, std::string label, std::string address, std::string title);

}  // namespace ulo_lib
