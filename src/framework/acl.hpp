#pragma once
// The access check: which window (by label) may call which command, for pages at which origins.
// Pure data and pure functions; the application runs the check before any command code.
//
//   AccessTable t;  t.entries.push_back({{"main"}, {OriginPattern::local()}, {"ulo_tap"}});
//   allowed(t, "ulo_tap", "main", "ulo://localhost/index.html", "ulo")   // true
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulo::fw {

// The command names of the framework's own core permissions.
inline constexpr std::string_view kListenCommand = "core:event|listen";
inline constexpr std::string_view kUnlistenCommand = "core:event|unlisten";

// One origin a grant names: the local pages of the embedded store, or one remote origin
// (scheme, host, port; any path). `port` 0 means the scheme's default.
struct OriginPattern {
  bool is_local = false;
  std::string scheme;
  std::string host;
  int port = 0;
  // Evaluated at every check (the configured server may change): an origin text like
  // "http://127.0.0.1:4000" or none.
  std::function<std::optional<std::string>()> dynamic;

  static OriginPattern local() { return OriginPattern{true, {}, {}, 0, {}}; }
  // From "https://host[:port]/*" (or without the "/*"); none when it is no absolute http(s) URL.
  static std::optional<OriginPattern> parse(std::string_view pattern);
};

struct AccessEntry {
  std::string group;
  std::vector<std::string> windows;
  std::vector<OriginPattern> origins;
  std::vector<std::string> commands;
};

struct AccessTable {
  std::vector<AccessEntry> entries;
  std::string local_scheme = "ulo";  // pages at "{local_scheme}://localhost" are local
};

// The origin of an address: "scheme://host[:port]" with the default port left out, lower case;
// none when it is not absolute. "ulo://localhost/x" gives "ulo://localhost".
std::optional<std::string> origin_of(std::string_view url);
// Whether the page at `url` lies on `pattern`.
bool origin_matches(const OriginPattern& pattern, std::string_view url, std::string_view local_scheme);
// The check itself: at least one entry names the command, the window's label (whole) and an
// origin on which the page lies.
bool allowed(const AccessTable& table, std::string_view command, std::string_view label, std::string_view page_url);

}  // namespace ulo::fw
