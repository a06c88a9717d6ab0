// Events: the body, capture, identify, the delivery and the forgetting of a sent crash report.
#include "analytics/analytics.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "analytics/identity.hpp"
#include "platform/os.hpp"
#include "platform/raw/files.hpp"
#include "runtime/http.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/version.hpp"

namespace ulo::analytics {

namespace fs = std::filesystem;
namespace rt = ulo::rt;
namespace log = ulo::log;
namespace http = ulo::http;
namespace json = ulo::json;

Analytics::Analytics(std::string install_id, std::string distinct_id, AnalyticsSettings settings)
    : Analytics(std::move(install_id), std::move(distinct_id), std::move(settings), nullptr) {}

Analytics::Analytics(std::string install_id, std::string distinct_id, AnalyticsSettings settings,
                     std::shared_ptr<rt::TaskGroup> tasks)
    : install_id_(std::move(install_id)),
      distinct_id_(std::move(distinct_id)),
      settings_(std::move(settings)),
      tasks_(tasks ? std::move(tasks) : std::make_shared<rt::TaskGroup>()) {}

std::string Analytics::install_id() const {
  std::lock_guard l(install_m_);
  return install_id_;
}

std::string Analytics::distinct_id() const {
  std::lock_guard l(distinct_m_);
  return distinct_id_;
}

nlohmann::json Analytics::build_event(std::string name, nlohmann::json properties) const {
  nlohmann::json props = properties.is_object() ? std::move(properties) : nlohmann::json::object();
  props["$app_version"] = ulo::kVersion;
  props["$os"] = ulo::platform::os_name();
  props["$lib"] = "tolvex-ulo";
  // nlohmann::json keeps object members in std::map order: ascending bytes of the keys.
  nlohmann::json body = nlohmann::json::object();
  {
    std::lock_guard l(distinct_m_);
    body["distinct_id"] = distinct_id_;
  }
  body["api_key"] = settings_.api_key;
  body["event"] = std::move(name);
  body["properties"] = std::move(props);
  return body;
}

rt::JoinHandle<bool> Analytics::capture(std::string name, nlohmann::json properties) const {
  std::optional<nlohmann::json> body = build_event(std::move(name), std::move(properties));
  return tasks_->spawn(post_event(std::move(body), settings_));
}

void Analytics::identify(const std::string& subject) {
  std::string old;
  {
    std::lock_guard l(distinct_m_);
    old = std::exchange(distinct_id_, subject);
  }
  if (old == subject) return;
  const std::string anon = install_id();
  (void)capture("$identify", nlohmann::json{{"$anon_distinct_id", anon}});
}

void Analytics::set_both(const std::string& id) {
  {
    std::lock_guard l(install_m_);
    install_id_ = id;
  }
  std::lock_guard l(distinct_m_);
  distinct_id_ = id;
}

rt::JoinHandle<bool> capture(const std::shared_ptr<Analytics>& analytics, std::string name, nlohmann::json properties) {
  if (analytics) return analytics->capture(std::move(name), std::move(properties));
  return rt::finished_handle<bool>(true);
}

void identify(const std::shared_ptr<Analytics>& analytics, const std::string& subject) {
  if (analytics) analytics->identify(subject);
}

rt::Task<bool> post_event(std::optional<nlohmann::json> event, AnalyticsSettings settings) {
  if (!event) co_return true;
  http::Request req;
  req.method = "POST";
  req.url = settings.ingest_url + "/i/v0/e/";
  req.json = json::dump(*event);
  // One bound for the whole exchange, connecting included.
  req.timeout = settings.timeout;
  req.connect_timeout = settings.timeout;
  req.follow_redirects = false;
  const std::string url = req.url;
  event.reset();
  auto call = http::send(std::move(req));
  auto answer = co_await call;
  if (!answer) {
    log::debug(log::kAnalytics, "analytics: {}", answer.error());
    co_return false;
  }
  // Only a 2xx answer means the service took the event; a redirect or an informational answer
  // is no proof that it arrived anywhere.
  if (!answer->ok()) {
    log::debug(log::kAnalytics, "analytics: HTTP status {} for url ({})", answer->status_text(), url);
    co_return false;
  }
  co_return true;
}

rt::Task<void> forget_sent_panic(fs::path last_panic, std::string sent_text, rt::JoinHandle<bool> delivery) {
  auto result = co_await delivery;
  if (!result || !*result) co_return;

  // The report is moved aside before it is compared, so that a panic written from now on lands
  // in a new "last-panic" and is never taken by this removal.
  fs::path aside = last_panic;
  aside += ".sent";
  if (std::rename(last_panic.c_str(), aside.c_str()) != 0) co_return;  // gone already, or no access
  auto now = read_text_file(aside);
  std::error_code ec;
  if (now && *now == sent_text) {
    fs::remove(aside, ec);
    co_return;
  }
  // Another report: put it back, unless a newer one has taken its place meanwhile (link never
  // replaces a file).
  if (int err = ulo::platform::raw::hard_link(aside, last_panic); err == 0 || err == EEXIST) {
    fs::remove(aside, ec);
    co_return;
  }
  (void)std::rename(aside.c_str(), last_panic.c_str());
}

}  // namespace ulo::analytics
