/*
 * Asks the configured endpoints for a release description and decides whether it offers something
 * newer than the running version. `check_release_feed` fills in each endpoint's address, fetches
 * it, and stops at the first answer that `read_release_feed` accepts; `available_update` then
 * compares versions and picks the package entry for this platform. The version and date parsers
 * are strict and return errors as values, and the reader passes those on with the field they
 * belong to. Settings should go through `make_updater` first, which refuses an empty endpoint
 * list, a disallowed scheme or a missing key.
 */
#include "update/feed.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "runtime/version.hpp"

namespace ulo_update {

namespace json = ulo::json;
namespace http = ulo::http;
namespace rt = ulo::rt;
using ulo::Error;
using ulo::Result;

namespace {

// False for empty text, so `numeric_part` refuses the empty middle of "1..2" as not a number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// True for empty text, which is why the callers test for an empty identifier themselves. The cast
// matters because `isalnum` is undefined for negative values, which a plain char can hold.
bool ident_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// Keeps empty parts and returns at least one: "1..2" gives "1", "", "2", and "" gives one empty
// part. The callers rely on this to see a missing identifier rather than none at all.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// `text` is the whole version and `what` the part's name; both serve only the messages.
Result<std::uint64_t> numeric_part(std::string_view text, std::string_view part, std::string_view what) {
  if (!all_digits(part)) return Error(fmt::format("invalid semver `{}`: the {} is not a number", text, what));
  if (part.size() > 1 && part[0] == '0')
    return Error(fmt::format("invalid semver `{}`: the {} has a leading zero", text, what));
  std::uint64_t v = 0;
  for (char c : part) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently: after
    // 1844674407370955161 a final 5 gives the 64-bit maximum, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return Error(fmt::format("invalid semver `{}`: the {} is too large", text, what));
    v = v * 10 + d;
  }
  return v;
}

// Numeric identifiers by value (texts of digits, any length).
int compare_numeric(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number, and texts of equal length compare
  // digit by digit, so nothing is converted and nothing can overflow. "007" against "10" becomes
  // "7" against "10" and is smaller. The last digit always stays, so "000" equals "0".
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  auto x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Orders two identifier lists by the first pair that differs. `digits_break_ties` ranks equal
// numbers by their written length, so "1" comes before "01"; that can only matter for build
// identifiers, since `parse_semver` refuses leading zeros in pre-release ones.
int compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b, bool digits_break_ties) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
      if (c == 0 && digits_break_ties && a[i].size() != b[i].size()) c = a[i].size() < b[i].size() ? -1 : 1;
    } else if (na != nb) {
      // A number ranks below a word: 1.0.0-1 comes before 1.0.0-alpha.
      c = na ? -1 : 1;
    } else {
      int k = a[i].compare(b[i]);
      c = k < 0 ? -1 : (k > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list is the higher: "rc" comes before "rc.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, as it indexes the table directly.
int days_in_month(std::int64_t y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}
// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of a year and keeps the month formula free of leap cases.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year becomes 1969, era 4, year of era
  // 369, day of year 306, day of era 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

// `from` must not be empty, as an empty text is found at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Steps over the inserted text, so a value that itself contains `from` is not replaced again
    // and the loop ends.
    at += to.size();
  }
}

bool has_header(const std::vector<http::Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    // Equal lengths are what makes indexing both names with the same `i` valid below.
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(h.name[i])) != std::tolower(static_cast<unsigned char>(name[i])))
        same = false;
    if (same) return true;
  }
  return false;
}

Result<std::string> read_url(const json::Value& v) {
  auto s = json::read<std::string>(v);
  if (!s) return s.error();
  auto u = ulo::enc::parse_url(*s);
  if (!u) return json::custom(v, u.error().message());
  // Parsing only checks the address; what is returned is the text as the feed wrote it.
  return s;
}

Result<std::optional<std::string>> read_optional_url(const json::Value& v) {
  // A null reads as no address at all, so the feed's reader handles it the same way as an absent
  // field.
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_url(v);
  if (!s) return s.error();
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  // The first identifier brings the list's own mark, the later ones a dot: pre {"rc", "1"} and
  // build {"5"} after 1.2.3 give "1.2.3-rc.1+5".
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return Error("invalid semver ``: empty string, expected a semver version");
  std::string_view rest = text, pre, build;
  // The flags tell "1.0.0-" from "1.0.0": both have an empty `pre`, but the first must fail on its
  // empty identifier.
  bool has_pre = false, has_build = false;
  // The build part must come off before the search for "-", because build identifiers may contain
  // hyphens: "1.0.0+a-b" has no pre-release. A second "+" stays in the build part and fails the
  // character check.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single pre-release identifier "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return Error(fmt::format("invalid semver `{}`: expected major.minor.patch", text));
  SemVer v;
  auto ma = numeric_part(text, core[0], "major version");
  if (!ma) return ma.error();
  auto mi = numeric_part(text, core[1], "minor version");
  if (!mi) return mi.error();
  auto pa = numeric_part(text, core[2], "patch version");
  if (!pa) return pa.error();
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (has_pre) {
    for (auto& id : split_dots(pre)) {
      if (id.empty() || !ident_chars(id))
        return Error(fmt::format("invalid semver `{}`: invalid pre-release identifier `{}`", text, id));
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return Error(fmt::format("invalid semver `{}`: pre-release identifier `{}` has a leading zero", text, id));
      v.pre.push_back(id);
    }
  }
  if (has_build) {
    // Unlike pre-release identifiers, these may have leading zeros: "1.0.0+007" is accepted and
    // keeps its text.
    for (auto& id : split_dots(build)) {
      if (id.empty() || !ident_chars(id))
        return Error(fmt::format("invalid semver `{}`: invalid build identifier `{}`", text, id));
      v.build.push_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1. `available_update` offers a release only for 1, so this order decides what
// counts as an update.
int compare_versions(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above one with it: 1.0.0 is newer than 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_idents(a.pre, b.pre, false); c != 0) return c;
  // Build identifiers count here, although SemVer's precedence ignores them: 1.0.0+2 is newer than
  // 1.0.0+1, and both are newer than 1.0.0.
  return compare_idents(a.build, b.build, true);
}

// Reads from left to right with one cursor `i`, which `digits` and `expect` move only when they
// succeed. Each range is checked before its number is used, and the whole text must be consumed.
Result<DateTime> parse_rfc3339(std::string_view t) {
  auto bad = [&](std::string_view why) { return Error(std::string(why)); };
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) -> bool {
    // Also covers a cursor already past the end, which the skip of the date and time separator can
    // leave behind.
    if (i + n > t.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char c) -> bool {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
    return bad("the date is not YYYY-MM-DD");
  // The order of the tests matters: `days_in_month` may only be called once the month is known to
  // be 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return bad("the date is out of range");
  // Guards the read of `t[i]` just below, so a bare date ends here with its own message.
  if (i >= t.size()) return bad("premature end of input: a time is required");
  // Any one character (UTF-8) between the date and the time.
  i += ulo::enc::utf8_len_stray_as_two(static_cast<unsigned char>(t[i]));
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
    return bad("the time is not HH:MM:SS");
  // A second of 60 is accepted in any minute, not only where a leap second really occurred.
  if (hour > 23 || minute > 59 || second > 60) return bad("the time is out of range");
  std::uint32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i, n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits after the ninth are read but dropped, so the value is cut rather than rounded. Nine
      // digits reach at most 999999999, which fits 32 bits.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
      ++n;
      ++i;
    }
    if (i == start) return bad("a fraction of a second needs digits");
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 with n = 1, and eight
    // multiplications make it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return bad("the offset is not +HH:MM");
    if (oh > 23 || om > 59) return bad("the offset is out of range");
    // Minutes ahead of UTC, which the sum below subtracts: 02:00 at +02:00 gives 120 minutes and
    // so 00:00 UTC.
    offset = sign * (oh * 60 + om);
  } else {
    return bad("premature end of input: an offset (Z or +HH:MM) is required");
  }
  if (i != t.size()) return bad("trailing input");
  DateTime d;
  d.text = std::string(t);
  // A leap second (:60) has no instant of its own on this count: it is read as the second after
  // :59, the next minute's first, which the plain sum gives.
  d.unix_seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - std::int64_t(offset) * 60;
  d.nanos = nanos;
  d.offset_minutes = offset;
  return d;
}

// ---------------------------------------------------------------------------------------------

std::string_view bundle_type_text(BundleType b) {
  switch (b) {
    case BundleType::Deb:
      return "deb";
    case BundleType::Rpm:
      return "rpm";
    case BundleType::AppImage:
      return "appimage";
    case BundleType::Msi:
      return "msi";
    case BundleType::Nsis:
      return "nsis";
    case BundleType::Unknown:
      break;
  }
  // `target_keys` compares with this very word to leave the bundle out of its keys, so the two
  // must stay the same.
  return "unknown";
}

// With this value `target_keys` yields only the key of system and architecture, "linux-x86_64" for
// the constants below.
BundleType current_bundle_type() { return BundleType::Unknown; }
std::string_view os_target() { return "linux"; }
std::string_view build_arch() { return "x86_64"; }

// The one scheme rule for endpoints and package addresses alike: `make_updater`,
// `check_release_feed` and `download_update` all ask it. Plain http needs both the setting and a
// loopback host.
bool scheme_allowed(const ulo::enc::Url& url, const UpdaterSettings& s) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && s.allow_http_loopback && is_loopback_host(url.host);
}

Result<Updater> make_updater(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return Error("the updater has no release endpoint");
  Updater u;
  for (const auto& e : settings.endpoints) {
    // Braces of the variables are no URL characters: the address is checked as a check forms it.
    auto url = ulo::enc::parse_url(endpoint_address(e, "0.0.0", os_target(), build_arch(), "unknown"));
    if (!url) return url.error().context("reading the updater's endpoints");
    if (!scheme_allowed(*url, settings)) return Error(fmt::format("the update endpoint {} does not use https", e));
    // This address is filled with the sample version 0.0.0. `check_release_feed` does not use it
    // but fills in the text from `settings.endpoints` anew.
    u.endpoints.push_back(std::move(*url));
  }
  if (settings.pubkey.empty()) return Error("the updater has no public key");
  // Moved last, because the loop and the key check above still read `settings`.
  u.settings = std::move(settings);
  return u;
}

std::string encode_version_for_url(std::string_view version) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    // For a version that `parse_semver` accepted only "+" matters, which many servers read as a
    // space in a query. Its byte 0x2B splits into 2 and 11, so "1.0.0+5" becomes "1.0.0%2B5".
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string endpoint_address(std::string_view endpoint, std::string_view version, std::string_view target,
                             std::string_view arch, std::string_view bundle_type) {
  std::string s(endpoint);
  const std::string v = encode_version_for_url(version);
  // The variables are recognised with plain braces and with braces already percent-encoded in
  // upper-case hex. Only the version is encoded on insertion; the other values go in as they are.
  replace_all(s, "%7B%7Bcurrent_version%7D%7D", v);
  replace_all(s, "%7B%7Btarget%7D%7D", target);
  replace_all(s, "%7B%7Barch%7D%7D", arch);
  replace_all(s, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(s, "{{current_version}}", v);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  replace_all(s, "{{bundle_type}}", bundle_type);
  return s;
}

std::string user_agent() { return fmt::format("ulo-updater/{}", ulo::kVersion); }

// ---------------------------------------------------------------------------------------------

Result<PlatformEntry> read_json(const json::Value& v, json::Tag<PlatformEntry>) {
  // The address is checked while it is read, but the signature is only taken as text here;
  // `download_update` puts it to the test.
  PlatformEntry e;
  return json::Record("PlatformEntry", v)
      .field("url", e.url, read_url, json::required)
      .field("signature", e.signature, json::required)
      .finish(std::move(e));
}

// Accepts two shapes: a `platforms` map with an entry for each target, or one `url` and
// `signature` at the top level that serve whatever the target. The version may stand under
// `version` or `name`, but not under both.
Result<ReleaseFeed> read_release_feed(const json::Value& v) {
  std::optional<std::string> version, name, notes, pub_date, url, signature;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  auto rec = json::Record("RemoteRelease", v)
                 .field("version", version)
                 .field("name", name)
                 .field("notes", notes)
                 .field("pub_date", pub_date)
                 .field("platforms", platforms)
                 .field("url", url, read_optional_url)
                 .field("signature", signature)
                 .run();
  if (!rec) return rec.error();
  if (version && name) return json::custom(v, "duplicate field `version`");
  if (!version && !name) return json::custom(v, "missing field `version`");
  // Remembers the field the version came from, so that a parse error is reported at that field.
  const json::Value* at = v.is_object() ? v.find(version ? "version" : "name") : nullptr;
  // Every leading "v" is dropped before parsing, so "v1.2.3" reads as 1.2.3.
  std::string_view vt = version ? *version : *name;
  while (vt.starts_with('v')) vt.remove_prefix(1);
  auto sv = parse_semver(vt);
  if (!sv) return at ? json::custom(*at, sv.error().message()) : sv.error();

  ReleaseFeed r;
  r.version = std::move(*sv);
  r.notes = std::move(notes);
  if (pub_date) {
    auto d = parse_rfc3339(*pub_date);
    if (!d) return Error(fmt::format("invalid value for `pub_date`: {}", d.error().message()));
    r.pub_date = std::move(*d);
  }
  // A `platforms` object wins even when it is empty; a top-level `url` and `signature` are then
  // ignored.
  if (platforms) {
    r.entries = std::move(*platforms);
  } else {
    if (!url) return Error("the `url` field was not set on the updater response");
    if (!signature) return Error("the `signature` field was not set on the updater response");
    r.entries = PlatformEntry{std::move(*url), std::move(*signature)};
  }
  return r;
}

// The most specific key comes first, since `select_platform_entry` takes the first hit: for "deb"
// the list is "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> target_keys(std::string_view os, std::string_view arch, std::string_view bundle_type) {
  std::vector<std::string> keys;
  if (bundle_type != "unknown") keys.push_back(fmt::format("{}-{}-{}", os, arch, bundle_type));
  keys.push_back(fmt::format("{}-{}", os, arch));
  return keys;
}

Result<PlatformEntry> select_platform_entry(const ReleaseFeed& release, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    ulo::log::debug(kUpdaterLog, "Searching for updater target '{}' in release data", key);
    // A flat release has no keys, so its only entry is returned for the first key. `keys` must not
    // be empty for that, and `target_keys` always gives at least one.
    if (auto* flat = std::get_if<PlatformEntry>(&release.entries)) return *flat;
    const auto& map = std::get<std::map<std::string, PlatformEntry>>(release.entries);
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ", ") + ("\"" + k + "\"");
  return Error(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
}

Result<std::optional<AvailableUpdate>> available_update(const ReleaseFeed& release, const nlohmann::json& raw,
                                                        const SemVer& current, const Updater& updater,
                                                        std::string_view arch, std::string_view bundle_type) {
  const bool newer = compare_versions(release.version, current) > 0;
  // Looked up before the version decides, so a feed without an entry for this platform is an error
  // even when the running version is up to date.
  auto entry = select_platform_entry(release, target_keys(os_target(), arch, bundle_type));
  if (!entry) return entry.error();
  // An equal or older release is no update and no error, so the check never offers a downgrade.
  if (!newer) return std::optional<AvailableUpdate>();
  AvailableUpdate u;
  u.version = release.version.text();
  u.current_version = current.text();
  u.date = release.pub_date;
  u.notes = release.notes;
  // A configured target is only reported here and filled into the addresses; the entry was chosen
  // by `os_target()`.
  u.target = updater.settings.target.value_or(std::string(os_target()));
  u.download_url = entry->url;
  u.signature = entry->signature;
  u.raw_json = raw;
  u.headers = updater.settings.headers;
  return std::optional<AvailableUpdate>(std::move(u));
}

rt::Task<Result<std::optional<AvailableUpdate>>> check_release_feed(Updater updater, std::string current_version,
                                                                    std::string arch, BundleType bundle) {
  using Out = Result<std::optional<AvailableUpdate>>;
  // The arguments are taken by value so that the coroutine owns them while it waits; `s` refers to
  // that copy.
  const UpdaterSettings& s = updater.settings;
  auto current = parse_semver(current_version);
  if (!current) co_return Out(current.error().context("reading the running version"));

  std::vector<http::Header> headers = s.headers;
  if (!has_header(headers, "Accept")) headers.push_back({"Accept", "application/json"});
  if (!has_header(headers, "User-Agent")) headers.push_back({"User-Agent", user_agent()});
  const std::string target = s.target.value_or(std::string(os_target()));
  const std::string bundle_text(bundle_type_text(bundle));

  // Holds the last transport or release-format error while further endpoints are tried. It is
  // returned only if no later endpoint delivers a release.
  std::optional<Error> last_failure;
  std::optional<ReleaseFeed> release;
  nlohmann::json raw;
  for (const auto& endpoint : s.endpoints) {
    std::string address = endpoint_address(endpoint, current->text(), target, arch, bundle_text);
    auto url = ulo::enc::parse_url(address);
    if (!url) co_return Out(url.error().context("forming the update endpoint's address"));
    if (!scheme_allowed(*url, s))
      co_return Out(Error(fmt::format("the update endpoint {} does not use https", address)));
    ulo::log::debug(kUpdaterLog, "checking for updates {}", address);

    http::Request req;
    req.method = "GET";
    req.url = address;
    req.headers = headers;
    req.timeout = s.feed_timeout;
    req.connect_timeout = s.feed_connect_timeout;
    req.max_body = s.feed_max_bytes;
    req.follow_redirects = true;
    req.https_only = !s.allow_http_loopback;
    // A proxy would look for the loopback address on its own machine, so such endpoints are asked
    // directly.
    req.use_proxy = !is_loopback_host(url->host);
    req.extra_ca_pem = s.extra_ca_pem;
    auto sent = http::send(std::move(req));
    auto r = co_await std::move(sent);
    if (!r) {
      ulo::log::error(kUpdaterLog, "failed to check for updates: {}", r.error().message());
      last_failure = r.error();
      continue;
    }
    if (!r->ok()) {
      ulo::log::error(kUpdaterLog, "update endpoint did not respond with a successful status code");
      // Leaves `last_failure` as it was: if every endpoint answers with an error status, the
      // result is `kNoRelease`.
      continue;
    }
    if (r->status == 204) {
      ulo::log::debug(kUpdaterLog, "update endpoint returned 204 No Content");
      // An answer of "nothing new" is final: the remaining endpoints are not asked.
      co_return Out(std::optional<AvailableUpdate>());
    }
    auto doc = json::parse(r->body);
    // A body that is not JSON ends the whole check, whereas JSON of the wrong shape, below, moves
    // on to the next endpoint.
    if (!doc) co_return Out(doc.error().context("error decoding response body"));
    raw = doc->to_nlohmann();
    ulo::log::debug(kUpdaterLog, "update response: {}", json::dump(raw));
    auto rel = read_release_feed(*doc);
    if (!rel) {
      ulo::log::error(kUpdaterLog, "failed to deserialize update response: {}", rel.error().message());
      last_failure = rel.error();
      continue;
    }
    ulo::log::debug(kUpdaterLog, "parsed release response {}", rel->version.text());
    // Without this an earlier endpoint's failure would be returned after the loop in spite of the
    // release found here.
    last_failure.reset();
    release = std::move(*rel);
    break;
  }
  if (last_failure) co_return Out(*last_failure);
  if (!release) co_return Out(Error(std::string(kNoRelease)));
  co_return available_update(*release, raw, *current, updater, arch, bundle_text);
}

}  // namespace ulo_update
