// The developer-mode poll: asks the server once per sign-in, and again only while asking fails.
#include "lib/core/gate_records.hpp"
#include "lib/base/page_events.hpp"
#include "lib/watch/watch.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_url.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace log = ulo::log;

namespace {

void store_dev(AppHandle& app, const Flag& dev_mode, bool dev) {
  dev_mode->store(dev);
  log::info(log::kCore, "dev mode: {}", dev ? "true" : "false");
  app.emit(event::dev, dev_payload(DevFlag{dev}));
}

// The answer, or the text of why it does not count; nothing when the runtime stopped first (the
// request, on the blocking pool, then ends by itself).
rt::Task<std::optional<ulo::Result<DevFlag>>> ask_dev(DevPollPorts& ports, const std::string& token,
                                                      const rt::StopSignal& stop) {
  ulo::http::Request req;
  req.method = "GET";
  req.url = ports.base_url() + "/dev";
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.timeout = std::chrono::seconds(15);
  req.extra_ca_pem = ports.extra_ca_pem();
  // Awaited here; one still under way at the program's end gets the runtime's shutdown grace.
  auto job = rt::spawn_blocking([req = std::move(req)]() { return ulo::http::send_blocking(req); });
  auto asked = rt::until_stopped(job, stop);
  auto done = co_await asked;
  if (!done) co_return std::nullopt;
  if (!*done) co_return ulo::Result<DevFlag>(ulo::Error("the request job failed"));
  auto& r = **done;
  if (!r) co_return r.error();
  if (r->status != 200) co_return ulo::Error(fmt::format("/dev answered {}", r->status_text()));
  co_return read_dev_flag(r->body);
}

}  // namespace

std::string DevPollPorts::base_url() { return ulo::server_base_url(); }

rt::Task<void> poll_dev_mode(App app, TokenWatch token_watch, Flag dev_mode, std::shared_ptr<DevPollPorts> ports) {
  if (!ports) ports = std::make_shared<DevPollPorts>();
  // Every wait ends when the runtime stops.
  const auto stop = rt::stop_signal();
  auto sub = token_watch.subscribe();
  for (;;) {
    auto token = sub.get_and_mark();
    if (!token) {
      auto signed_in = rt::until_stopped(sub.changed(), stop);
      if (!co_await signed_in) co_return;
      continue;
    }
    auto asking = ask_dev(*ports, *token, stop);
    auto asked = co_await std::move(asking);
    if (!asked) co_return;
    auto& answer = *asked;
    if (!answer) {
      log::warn(log::kCore, "asking /dev: {}", answer.error().chain());
      auto nap = rt::until_stopped(rt::sleep_for(ports->retry()), stop);
      if (!co_await nap) co_return;
      continue;  // the token is taken afresh: a sign-out during the wait stops the retries
    }
    store_dev(*app, dev_mode, answer->dev);
    // An answer holds until sign-out; a refreshed token does not ask again.
    for (;;) {
      auto changed = rt::until_stopped(sub.changed(), stop);
      if (!co_await changed) co_return;
      if (!sub.get_and_mark()) break;
    }
    store_dev(*app, dev_mode, false);
  }
}

}  // namespace ulo_lib
