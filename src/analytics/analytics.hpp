#pragma once
// Usage events for the analytics service. Every event carries one id, `distinct_id`: the
// signed-in account's subject, else the anonymous install id. Each event is one POST from a task
// of its own, in the state's task group; nothing is queued, batched or retried.
//
//   auto a = std::make_shared<Analytics>(install_id, distinct_id);   // analytics_init does this
//   (void)capture(a, "compact changed", {{"on", true}});             // handle dropped
//   auto h = capture(a, "update installed", {{"from", "0.1.0"}, {"to", "0.2.0"}});
//   std::optional<bool> delivered = co_await h;    // none when the task ended abnormally
//   a->identify(subject);                           // "$identify" when the id changes
//
// The body, compact JSON with every object's keys in ascending byte order:
//   {"api_key":"{}","distinct_id":"{}","event":"{}","properties":{"$app_version":"{}",
//    "$lib":"tolvex-ulo","$os":"Linux",...the caller's members}}
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/settings.hpp"
#include "runtime/async.hpp"
#include "runtime/task_group.hpp"

namespace ulo::analytics {

// The managed analytics state: the two ids, each behind a mutex of its own (never both held).
class Analytics {
public:
  Analytics(std::string install_id, std::string distinct_id, AnalyticsSettings settings = built_in_settings());
  // The same with the events' tasks in `tasks`, whose owner stops and joins them (none: a group
  // of this state's own, stopped when it goes).
  Analytics(std::string install_id, std::string distinct_id, AnalyticsSettings settings,
            std::shared_ptr<ulo::rt::TaskGroup> tasks);

  std::string install_id() const;
  std::string distinct_id() const;
  const AnalyticsSettings& settings() const { return settings_; }

  // The event body: the caller's properties when they are an object (else none), with
  // "$app_version", "$os" and "$lib" put in over members of the same names, and the distinct id
  // of this moment.
  nlohmann::json build_event(std::string name, nlohmann::json properties) const;
  // Builds the event here and posts it from a new task; never waits. The handle yields true when
  // the service took the event (a 2xx answer), false otherwise.
  ulo::rt::JoinHandle<bool> capture(std::string name, nlohmann::json properties) const;
  // The group the events' tasks (and the crash report's follow-up) run in.
  ulo::rt::TaskGroup& tasks() const { return *tasks_; }
  // Switches the distinct id to `subject`; when it changed (byte for byte), sends "$identify"
  // with "$anon_distinct_id" set to the install id.
  void identify(const std::string& subject);
  // Both ids become `id` (a new install id at sign-out).
  void set_both(const std::string& id);

private:
  mutable std::mutex install_m_;
  std::string install_id_;
  mutable std::mutex distinct_m_;
  std::string distinct_id_;
  AnalyticsSettings settings_;
  std::shared_ptr<ulo::rt::TaskGroup> tasks_;
};

// `capture` through a state that may not be managed yet: without one nothing is built and the
// handle yields true at once, with no request.
ulo::rt::JoinHandle<bool> capture(const std::shared_ptr<Analytics>& analytics, std::string name,
                                  nlohmann::json properties);
// `identify` through a state that may be missing (then nothing changes).
void identify(const std::shared_ptr<Analytics>& analytics, const std::string& subject);

// Delivers one event: POST "{ingest_url}/i/v0/e/" with the event as compact JSON, content type
// "application/json", no other header of the program's, within `settings.timeout`. True only for
// a 2xx answer; no answer, a time-out and every other status (a redirect too, which is not
// followed) give false with the debug line "analytics: {}". Without an event: true, nothing sent.
ulo::rt::Task<bool> post_event(std::optional<nlohmann::json> event, AnalyticsSettings settings = built_in_settings());

// Waits for the "$exception" task; when it delivered, removes `last_panic` if the file still
// holds exactly `sent_text`. A file that changed, cannot be read, or a delivery that failed or
// ended without a result leaves the file in place. Logs nothing.
ulo::rt::Task<void> forget_sent_panic(std::filesystem::path last_panic, std::string sent_text,
                                      ulo::rt::JoinHandle<bool> delivery);

}  // namespace ulo::analytics
