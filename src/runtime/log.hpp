#pragma once
// One logging facade. Each line has a level and a target (the module: "ulo_lib",
// "ulo_lib::link", ...). The level is info: debug lines are dropped. Lines go to standard output
// and, once `init_file` ran, to one log file of at most 40000 bytes (only the newest kept).
// Tests add a sink to see what was logged.
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ulo::log {

enum class Level { Error, Warn, Info, Debug };

// Writes one line (when the level is enabled).
void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level);
void set_level(Level level);

// Adds the log file "{dir}/ulo.log"; makes the folder when missing. Returns false on failure
// (logging then goes on to standard output only).
bool init_file(const std::filesystem::path& dir);
// Turns standard output off or on (tests keep it on; a test may silence a noisy case).
void set_stdout(bool on);

// A sink sees every enabled line. Returns an id for `remove_sink`.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_sink(Sink sink);
void remove_sink(int id);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// Log targets of the modules.
inline constexpr std::string_view kCore = "ulo_lib";
inline constexpr std::string_view kLink = "ulo_lib::link";
inline constexpr std::string_view kAudio = "ulo_lib::audio";
inline constexpr std::string_view kGate = "ulo_lib::gate";
inline constexpr std::string_view kOidc = "ulo_lib::oidc";
inline constexpr std::string_view kUpload = "ulo_lib::upload";
inline constexpr std::string_view kAnalytics = "ulo_lib::analytics";

// Records what was logged while it lives (for tests).
class Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const;
  bool contains(std::string_view needle) const;
  // Waits up to `timeout_ms` for a line containing needle.
  bool wait_for(std::string_view needle, int timeout_ms = 5000) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int id_;
};

}  // namespace ulo::log
