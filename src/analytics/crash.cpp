// The crash report: the panic hook, the fatal-signal report and the report at the next launch.
#include "analytics/crash.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/identity.hpp"
#include "platform/raw/files.hpp"
#include "platform/raw/signals.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace ulo::analytics {

namespace fs = std::filesystem;
namespace rt = ulo::rt;
namespace log = ulo::log;
namespace json = ulo::json;
namespace raw = ulo::platform::raw;

namespace {

// Creates or empties the file and writes the text whole; every failure is dropped. Only
// async-signal-safe calls, so the signal handler uses it too.
void write_report(const char* path, const char* text, std::size_t len) noexcept {
  raw::write_whole_file_signal_safe(path, text, len);
}

// ---- fatal signals: everything the handler touches is made at installation.

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxReport = 512;
struct SignalReports {
  char path[kMaxPath] = {};
  char text[raw::kFatalSignalCount][kMaxReport] = {};
  std::size_t len[raw::kFatalSignalCount] = {};
};
SignalReports g_signals;
std::atomic<bool> g_signal_path_ready{false};
std::atomic<bool> g_signal_reported{false};
std::once_flag g_signals_once;

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  for (std::size_t i = 0; i < raw::kFatalSignalCount; ++i) {
    if (raw::fatal_signal(i).number != sig) continue;
    // std::terminate reported already (its abort lands here): that report is the better one.
    if (g_signal_path_ready.load() && !rt::fatal_panic_reported() && !g_signal_reported.exchange(true))
      write_report(g_signals.path, g_signals.text[i], g_signals.len[i]);
    // The handler that was there before takes the signal.
    raw::pass_on_fatal_signal(sig);
    break;
  }
  errno = saved_errno;
}

void prepare_signal_reports(const fs::path& last_panic) {
  const std::string p = last_panic.string();
  if (p.size() >= kMaxPath) {
    g_signal_path_ready.store(false);
    return;
  }
  // Changing the path while a signal is handled cannot happen in the program (it installs once);
  // a later call (tests) first turns the handler's writing off.
  g_signal_path_ready.store(false);
  std::memcpy(g_signals.path, p.c_str(), p.size() + 1);
  for (std::size_t i = 0; i < raw::kFatalSignalCount; ++i) {
    const auto s = raw::fatal_signal(i);
    auto text = exception_report(location_text(s.name, static_cast<std::uint32_t>(s.number), 0));
    std::size_t n = std::min(text.size(), kMaxReport);
    std::memcpy(g_signals.text[i], text.data(), n);
    g_signals.len[i] = n;
  }
  g_signal_path_ready.store(true);
}

// On an alternate stack for this thread, so that a stack overflow on it is still reported.
void install_signal_handlers() { raw::on_fatal_signals(on_fatal_signal); }

}  // namespace

std::string location_text(std::string_view path, std::uint32_t line, std::uint32_t column) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' || path[i] == '\\') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(path.substr(start));
  std::size_t from = pieces.size() - 1;
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (pieces[i] == "src") {
      from = i;
      break;
    }
  }
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += '/';
    out += pieces[i];
  }
  out += ':';
  out += std::to_string(line);
  out += ':';
  out += std::to_string(column);
  return out;
}

std::string exception_report(std::string_view location) {
  const std::string loc(location);
  nlohmann::json entry = {
      {"mechanism", {{"handled", false}, {"synthetic", false}}}, {"type", "panic"}, {"value", "panic at " + loc}};
  nlohmann::json report = {
      {"$exception_level", "fatal"}, {"$exception_list", nlohmann::json::array({entry})}, {"location", loc}};
  return json::dump(report);
}

void install_panic_hook(const fs::path& last_panic) {
  auto previous = rt::take_panic_hook();
  rt::set_panic_hook([path = last_panic.string(), previous = std::move(previous)](const rt::PanicInfo& p) {
    // Only the location is kept: a panic's message may carry the user's data.
    const std::string text = exception_report(location_text(p.file, p.line, p.column));
    write_report(path.c_str(), text.data(), text.size());
    if (previous) previous(p);
  });
  prepare_signal_reports(last_panic);
  std::call_once(g_signals_once, install_signal_handlers);
}

rt::JoinHandle<void> report_last_panic(const std::shared_ptr<Analytics>& analytics,
                                       const std::optional<fs::path>& app_dir) {
  auto path = analytics_file(app_dir, "last-panic");
  if (!path) return {};
  auto text = read_text_file(*path);
  if (!text) return {};
  auto value = json::decode<nlohmann::json>(*text);
  if (!value) {
    log::warn(log::kAnalytics, "reading the last panic: {}", value.error());
    std::error_code ec;
    fs::remove(*path, ec);
    return {};
  }
  auto delivery = capture(analytics, "$exception", std::move(*value));
  // Without a state no event was built and nothing was sent: the report waits for a later launch.
  if (!analytics) return {};
  return analytics->tasks().spawn(forget_sent_panic(*path, std::move(*text), std::move(delivery)));
}

}  // namespace ulo::analytics
