// Origins and the access check.
#include "framework/acl.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/ascii.hpp"

namespace ulo::fw {

namespace {
using enc::ascii_lower;
// Decides whether a page may call a command by comparing origins split into scheme, host and port.
// Grant patterns and page addresses go through the same split, which lowers case and turns a
// default port into 0, so equal origins compare equal field by field. An address that cannot be
// split matches nothing. The check reads the table without changing it, though a dynamic pattern
// calls its function each time.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}
struct Parts {
  std::string scheme, host;
  int port = 0;  // 0: default
};
std::optional<Parts> split(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Parts p;
  p.scheme = ascii_lower(url.substr(0, colon));
  for (char c : p.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons, so its port is sought only after the bracket. The host keeps its
  // brackets.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  p.host = ascii_lower(host);
  if (!port.empty()) {
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      // Testing after each digit keeps n far from overflow however long the port text is.
      if (n > 65535) return std::nullopt;
    }
    p.port = n == default_port(p.scheme) ? 0 : n;
  }
  return p;
}
}  // namespace

std::optional<OriginPattern> OriginPattern::parse(std::string_view pattern) {
  if (pattern.ends_with("/*")) pattern.remove_suffix(2);
  auto p = split(pattern);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  OriginPattern o;
  o.scheme = p->scheme;
  o.host = p->host;
  o.port = p->port;
  return o;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto p = split(url);
  if (!p) return std::nullopt;
  std::string o = p->scheme + "://" + p->host;
  if (p->port) o += ":" + std::to_string(p->port);
  return o;
}

bool origin_matches(const OriginPattern& pattern, std::string_view url, std::string_view local_scheme) {
  auto p = split(url);
  if (!p) return false;
  // An explicit port rules out a local page, even on localhost.
  if (pattern.is_local) return p->scheme == ascii_lower(local_scheme) && p->host == "localhost" && p->port == 0;
  if (pattern.dynamic) {
    // With no answer, or one that is not http(s), the pattern matches nothing; its stored fields
    // are not used instead.
    auto o = pattern.dynamic();
    if (!o) return false;
    auto want = split(*o);
    if (!want || (want->scheme != "http" && want->scheme != "https")) return false;
    return want->scheme == p->scheme && want->host == p->host && want->port == p->port;
  }
  // Hosts must be equal as a whole; a subdomain does not match.
  return pattern.scheme == p->scheme && pattern.host == p->host && pattern.port == p->port;
}

// One entry must grant command, window and origin together; parts of different entries do not
// combine. An empty table allows nothing.
bool allowed(const AccessTable& table, std::string_view command, std::string_view label, std::string_view page_url) {
  for (const auto& e : table.entries) {
    if (std::find(e.commands.begin(), e.commands.end(), command) == e.commands.end()) continue;
    if (std::find(e.windows.begin(), e.windows.end(), label) == e.windows.end()) continue;
    for (const auto& o : e.origins)
      if (origin_matches(o, page_url, table.local_scheme)) return true;
  }
  return false;
}

}  // namespace ulo::fw
