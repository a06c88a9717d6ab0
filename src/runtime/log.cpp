#include "runtime/log.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>


#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/raw/files.hpp"

namespace ulo::log {
namespace {

// The log file: one file of at most `max` bytes that empties itself at the limit and starts
// again, so only the newest lines are kept. Its descriptor is close-on-exec: the web processes
// and other children must not hold the program's log open (spdlog's own file sink gives no way
// to ask for that).
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  CappedFileSink(const std::filesystem::path& path, std::size_t max) : max_(max) {
    if (int err = ulo::platform::raw::open_for_appending(path, 0644, fd_, size_))
      throw spdlog::spdlog_ex("opening " + path.string(), err);
  }
  ~CappedFileSink() override { ulo::platform::raw::close_fd(fd_); }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() > max_) {
      if (ulo::platform::raw::truncate_fd(fd_) == 0) size_ = 0;
    }
    // A full disk costs lines, never the program.
    if (ulo::platform::raw::write_all(fd_, line.data(), line.size()) != 0) return;
    size_ += line.size();
  }
  void flush_() override {}  // every line is written through at once

private:
  int fd_ = -1;
  std::size_t max_;
  std::size_t size_ = 0;
};

struct State {
  std::mutex m;
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::shared_ptr<spdlog::logger> out;
  std::shared_ptr<spdlog::logger> file;
  bool to_stdout = true;
  std::map<int, Sink> sinks;
  int next_id = 1;
  State() {
    out = std::make_shared<spdlog::logger>("ulo", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    out->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
    out->set_level(spdlog::level::trace);
  }
};
State& state() {
  static auto* s = new State();
  return *s;
}
spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

}  // namespace

bool enabled(Level l) { return static_cast<int>(l) <= state().level.load(std::memory_order_relaxed); }
void set_level(Level l) { state().level.store(static_cast<int>(l)); }

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  if (!enabled(level)) return;
  std::vector<Sink> sinks;
  {
    std::lock_guard l(s.m);
    if (s.to_stdout) s.out->log(to_spd(level), "[{}] {}", target, message);
    if (s.file) s.file->log(to_spd(level), "[{}] {}", target, message);
    for (auto& [id, sink] : s.sinks) sinks.push_back(sink);
  }
  for (auto& sink : sinks) sink(level, target, message);
}

bool init_file(const std::filesystem::path& dir) {
  auto& s = state();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  try {
    // One file of at most 40000 bytes: at the limit it starts again, so only the newest is kept.
    auto sink = std::make_shared<CappedFileSink>(dir / "ulo.log", 40000);
    auto file = std::make_shared<spdlog::logger>("ulo-file", sink);
    file->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
    file->set_level(spdlog::level::trace);
    file->flush_on(spdlog::level::trace);
    std::lock_guard l(s.m);
    s.file = file;
    return true;
  } catch (const std::exception& e) {
    write(Level::Warn, kCore, fmt::format("log file in {}: {}", dir.string(), e.what()));
    return false;
  }
}

void set_stdout(bool on) {
  std::lock_guard l(state().m);
  state().to_stdout = on;
}

int add_sink(Sink sink) {
  auto& s = state();
  std::lock_guard l(s.m);
  int id = s.next_id++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}
void remove_sink(int id) {
  auto& s = state();
  std::lock_guard l(s.m);
  s.sinks.erase(id);
}

// The lines live in shared data that the sink keeps alive: a line written on another thread may
// reach the sink just after the Capture is gone (write() calls sinks outside its lock).
struct Capture::Impl {
  struct Data {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<Line> lines;
  };
  std::shared_ptr<Data> d = std::make_shared<Data>();
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
  id_ = add_sink([d = impl_->d](Level lv, std::string_view t, std::string_view msg) {
    std::lock_guard l(d->m);
    d->lines.push_back({lv, std::string(t), std::string(msg)});
    d->cv.notify_all();
  });
}
Capture::~Capture() { remove_sink(id_); }
std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard l(impl_->d->m);
  return impl_->d->lines;
}
bool Capture::contains(std::string_view needle) const {
  std::lock_guard l(impl_->d->m);
  for (auto& line : impl_->d->lines)
    if (line.message.find(needle) != std::string::npos) return true;
  return false;
}
bool Capture::wait_for(std::string_view needle, int timeout_ms) const {
  auto& d = *impl_->d;
  std::unique_lock l(d.m);
  return d.cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    for (auto& line : d.lines)
      if (line.message.find(needle) != std::string::npos) return true;
    return false;
  });
}

}  // namespace ulo::log
