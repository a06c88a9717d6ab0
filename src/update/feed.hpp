#pragma once
// The release feed: the updater's settings, the request over every endpoint, the answer
// (`ReleaseFeed`), the version rule, the entry for this platform and `AvailableUpdate`.
//
//   UpdaterSettings s = ...;                      // endpoints, pubkey, bounds
//   auto u = make_updater(s);                     // refuses an empty list or a plain-http endpoint
//   auto r = co_await check_release_feed(*u, "0.4.45", "x86_64", BundleType::Unknown);
//   // Result<std::optional<AvailableUpdate>>: none when nothing newer
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/encoding.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/json.hpp"

namespace ulo_update {

// The updater's own log target.
inline constexpr std::string_view kUpdaterLog = "ulo_update";

// ---------------------------------------------------------------------------------------------
// Versions and dates

// A semantic version (SemVer 2.0.0 text).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build identifiers
  // major.minor.patch[-pre][+build]
  std::string text() const;
};
// Parses SemVer 2.0.0 text exactly (no leading "v", no white space).
ulo::Result<SemVer> parse_semver(std::string_view text);
// SemVer precedence, then build metadata as a tie-break (empty lowest; numeric by value, fewer
// digits lower when equal; numeric below alphanumeric; ASCII; a longer list above its prefix).
// Negative, zero or positive.
int compare_versions(const SemVer& a, const SemVer& b);

// An RFC 3339 date-time with an offset ("Z", "z" or ±HH:MM); any one character between date and
// time.
struct DateTime {
  std::string text;               // as given
  std::int64_t unix_seconds = 0;  // the instant (UTC), whole seconds
  std::uint32_t nanos = 0;
  std::int32_t offset_minutes = 0;
};
ulo::Result<DateTime> parse_rfc3339(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Settings

enum class BundleType { Deb, Rpm, AppImage, Msi, Nsis, Unknown };
std::string_view bundle_type_text(BundleType b);
// What this program was installed from: the Linux install is a versioned folder that no package
// manager knows, so "unknown".
BundleType current_bundle_type();

// The operating system word of the feed's target ("linux" here).
std::string_view os_target();
// The processor the program is built for ("x86_64").
std::string_view build_arch();

struct UpdaterSettings {
  std::vector<std::string> endpoints;      // feed addresses, tried in order
  std::string pubkey;                      // base64 of the minisign public-key file
  std::vector<ulo::http::Header> headers;  // extra request headers (none in this program)
  std::optional<std::string> target;       // the {{target}} value; none: os_target()
  // Plain http to a loopback host (127.0.0.1, ::1, localhost) is allowed only when this is set
  // by the code that makes the settings (tests, the development build); https everywhere else,
  // redirects included.
  bool allow_http_loopback = false;
  // Bounds: a stalled or endless peer never holds a check.
  std::chrono::milliseconds feed_connect_timeout{10'000};
  std::chrono::milliseconds feed_timeout{30'000};
  std::size_t feed_max_bytes = 1 << 20;
  std::chrono::milliseconds download_connect_timeout{15'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
  std::size_t download_max_bytes = 256u << 20;
  std::size_t max_unpacked_bytes = 1024u << 20;
  // Also trust this CA (tests with a TLS peer).
  std::optional<std::string> extra_ca_pem;
  // Where versions are installed; empty: $XDG_DATA_HOME/app.tolvex.ulo.
  std::filesystem::path install_root;
};

// The settings checked and ready for one check. Fails for an empty endpoint list, an endpoint
// that is no URL, or one that is not https (unless plain http to loopback is allowed).
struct Updater {
  UpdaterSettings settings;
  std::vector<ulo::enc::Url> endpoints;
};
ulo::Result<Updater> make_updater(UpdaterSettings settings);

// Whether this address may be asked under the settings (https; http to loopback when allowed).
bool scheme_allowed(const ulo::enc::Url& url, const UpdaterSettings& s);

// ---------------------------------------------------------------------------------------------
// The request

// Percent-encodes control bytes, '+' and bytes >= 0x80 as %XX.
std::string encode_version_for_url(std::string_view version);
// The endpoint's address with its variables replaced (percent-encoded forms first, then plain).
std::string endpoint_address(std::string_view endpoint, std::string_view version, std::string_view target,
                             std::string_view arch, std::string_view bundle_type);

// ---------------------------------------------------------------------------------------------
// The answer

struct PlatformEntry {
  std::string url;        // an absolute URL
  std::string signature;  // base64 of the minisign signature file
};

struct ReleaseFeed {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Platform form: entries by target key; flat form: the one entry.
  std::variant<std::map<std::string, PlatformEntry>, PlatformEntry> entries;
};

// Reads one parsed answer; every present value must be valid. The texts: the JSON reader's
// ("invalid type: ...", "duplicate field `version`", "missing field `version`"),
// "invalid value for `pub_date`: {}", "the `url` field was not set on the updater response",
// "the `signature` field was not set on the updater response".
ulo::Result<ReleaseFeed> read_release_feed(const ulo::json::Value& v);

// The target keys tried, in order: "{os}-{arch}-{bundle}" (unless "unknown"), "{os}-{arch}".
std::vector<std::string> target_keys(std::string_view os, std::string_view arch, std::string_view bundle_type);
// The entry of the first key the release covers, or "None of the fallback platforms `[...]`
// were found in the response `platforms` object".
ulo::Result<PlatformEntry> select_platform_entry(const ReleaseFeed& release, const std::vector<std::string>& keys);

// A newer release for this platform.
struct AvailableUpdate {
  std::string version;  // canonical, without leading "v"
  std::string current_version;
  std::optional<DateTime> date;
  std::optional<std::string> notes;
  std::string target;  // the target text ("linux"), not the matched key
  std::string download_url;
  std::string signature;
  nlohmann::json raw_json;                 // the whole answer
  std::vector<ulo::http::Header> headers;  // the configured headers (not the feed's Accept)
};

// From one read release: the update when it is newer than `current`, none when not, or the
// no-entry error (also when not newer).
ulo::Result<std::optional<AvailableUpdate>> available_update(const ReleaseFeed& release, const nlohmann::json& raw,
                                                             const SemVer& current, const Updater& updater,
                                                             std::string_view arch, std::string_view bundle_type);

// One check over every endpoint: the update, none (a 204, or nothing newer), or an error.
ulo::rt::Task<ulo::Result<std::optional<AvailableUpdate>>> check_release_feed(Updater updater,
                                                                              std::string current_version,
                                                                              std::string arch, BundleType bundle);

// The User-Agent of the feed request and the download.
std::string user_agent();

// Error texts.
inline constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";

}  // namespace ulo_update

namespace ulo_update {
// The settings this build was made with: the feed address and public key of the build settings
// (the local release feed and a development key in the development build), this program's
// bounds, versions under the user's data folder.
UpdaterSettings built_in_updater_settings();
}  // namespace ulo_update
