/*
 * Fetches an update's package into memory and gives it out only once its signature has been
 * accepted. `download_update` checks the address from the feed, builds one GET with the updater's
 * limits, passes each piece's size to the progress callback, and then verifies the whole body.
 * `announced_total` serves that progress alone and has no say in whether the download succeeds.
 */
#include "update/download.hpp"

#include <fmt/format.h>

#include "runtime/ascii.hpp"
#include "update/minisign.hpp"

namespace ulo_update {

namespace http = ulo::http;
using ulo::Error;
using ulo::Result;

std::optional<std::uint64_t> announced_total(std::string_view value) {
  // Only one sign is dropped: "+120" gives 120, while "++120" still has a "+" left and gives none.
  if (value.starts_with('+')) value.remove_prefix(1);
  return http::framing_length(value);  // digits only, within 64 bits
}

std::optional<std::uint64_t> announced_total(const std::vector<http::Header>& headers) {
  // The first match decides even when its value is unreadable: "abc" followed by a second header
  // with 10 gives none.
  for (const auto& h : headers)
    if (ulo::enc::ascii_lower(h.name) == "content-length") return announced_total(std::string_view(h.value));
  return std::nullopt;
}

ulo::rt::Task<Result<std::string>> download_update(AvailableUpdate update, Updater updater, ChunkProgress on_chunk,
                                                   BodyEnd on_end) {
  // Refers to the coroutine's own copy of `updater`, so it stays valid across the `co_await`
  // below.
  const UpdaterSettings& s = updater.settings;
  auto url = ulo::enc::parse_url(update.download_url);
  if (!url) co_return Result<std::string>(url.error().context("reading the package's address"));
  // The address comes from the feed, not from the settings, so it has to pass the same scheme rule
  // as the endpoints.
  if (!scheme_allowed(*url, s))
    co_return Result<std::string>(Error(fmt::format("the package address {} does not use https", update.download_url)));

  http::Request req;
  req.method = "GET";
  req.url = update.download_url;
  req.headers = update.headers;
  // Headers carried over from the settings win: the defaults are added only where no header of
  // that name, in any case, is there yet.
  bool accept = false, agent = false;
  for (const auto& h : req.headers) {
    std::string n = ulo::enc::ascii_lower(h.name);
    accept = accept || n == "accept";
    agent = agent || n == "user-agent";
  }
  if (!accept) req.headers.push_back({"Accept", "application/octet-stream"});
  if (!agent) req.headers.push_back({"User-Agent", user_agent()});
  req.timeout = s.download_timeout;
  req.connect_timeout = s.download_connect_timeout;
  req.max_body = s.download_max_bytes;
  req.follow_redirects = true;
  req.https_only = !s.allow_http_loopback;
  req.use_proxy = !(url->host == "127.0.0.1" || url->host == "::1" || url->host == "localhost");
  req.extra_ca_pem = s.extra_ca_pem;
  // A malformed Content-Length never fails the download; it only leaves the total unknown.
  req.lenient_content_length = true;
  if (on_chunk) {
    // Read once per answer: the headers stay those of the answer whose body arrives.
    req.on_body = [on_chunk, total = std::optional<std::optional<std::uint64_t>>()](
                      std::uint16_t status, const std::vector<http::Header>& headers,
                      std::string_view piece) mutable {
      if (status < 200 || status > 299) return;  // a failed download's body is no package
      // The outer optional tells whether the headers were looked at, the inner one whether they
      // gave a length, so an unknown total is not searched for again at each piece.
      if (!total) total = announced_total(headers);
      on_chunk(piece.size(), *total);
    };
  }

  auto sent = http::send(std::move(req));
  auto r = co_await std::move(sent);
  if (!r) co_return Result<std::string>(r.error());
  if (!r->ok())
    co_return Result<std::string>(Error(fmt::format("Download request failed with status: {}", r->status_text())));
  // Runs only for a successful status: after a failed request the caller gets the error without an
  // end of the body.
  if (on_end) on_end();
  std::string package = std::move(r->body);
  // The check needs the complete bytes, and on failure the package is dropped here and only the
  // error leaves.
  if (auto ok = verify_update_signature(package, update.signature, s.pubkey); !ok)
    co_return Result<std::string>(ok.error());
  co_return Result<std::string>(std::move(package));
}

}  // namespace ulo_update
