#include "update/download.hpp"

#include <fmt/format.h>

#include "runtime/ascii.hpp"
#include "update/minisign.hpp"

namespace ulo_update {

namespace http = ulo::http;
using ulo::Error;
using ulo::Result;

ulo::rt::Task<Result<std::string>> download_update(AvailableUpdate update, Updater updater) {
  const UpdaterSettings& s = updater.settings;
  auto url = ulo::enc::parse_url(update.download_url);
  if (!url) co_return Result<std::string>(url.error().context("reading the package's address"));
  if (!scheme_allowed(*url, s))
    co_return Result<std::string>(Error(fmt::format("the package address {} does not use https", update.download_url)));

  http::Request req;
  req.method = "GET";
  req.url = update.download_url;
  req.headers = update.headers;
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

  auto sent = http::send(std::move(req));
  auto r = co_await std::move(sent);
  if (!r) co_return Result<std::string>(r.error());
  if (!r->ok())
    co_return Result<std::string>(Error(fmt::format("Download request failed with status: {}", r->status_text())));
  std::string package = std::move(r->body);
  if (auto ok = verify_update_signature(package, update.signature, s.pubkey); !ok)
    co_return Result<std::string>(ok.error());
  co_return Result<std::string>(std::move(package));
}

}  // namespace ulo_update
