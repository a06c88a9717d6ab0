#pragma once
// A real PulseAudio daemon for one test: its own runtime folder and configuration, virtual
// microphones made with module-pipe-source (fed through FIFOs, paced in real time), an optional
// null sink (whose monitor must never show as a microphone). The test process is pointed at it
// through XDG_RUNTIME_DIR and PULSE_SERVER. Stopped by its pid at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/test_speech.hpp"

namespace ulo_test {

struct PipeSource {
  std::string name;         // the server's source name
  std::string description;  // what the device list shows
  std::string format = "s16le";
  unsigned rate = 16000;
  unsigned channels = 1;
  unsigned bytes_per_second() const {
    unsigned sample = format == "s16le" ? 2 : 4;
    return rate * channels * sample;
  }
};

class PulseDaemon {
public:
  struct Options {
    std::vector<PipeSource> sources;
    bool null_sink = true;
    std::string default_source;  // empty: the first source (none when there are no sources)
  };

  explicit PulseDaemon(Options opt) : opt_(std::move(opt)) {
    if (dir_.path().empty()) return;
    run_ = dir_.path() / "run";
    std::filesystem::create_directories(run_ / "pulse");
    std::filesystem::create_directories(dir_.path() / "home");
    ::chmod(run_.c_str(), 0700);
    {
      std::ofstream c(dir_.path() / "client.conf");
      c << "autospawn = no\n";
    }
    std::ofstream pa(dir_.path() / "ulo.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (run_ / "pulse" / "native").string()
       << "\n";
    for (auto& s : opt_.sources) pa << pipe_source_line(s) << "\n";
    if (opt_.null_sink) pa << "load-module module-null-sink sink_name=speaker\n";
    std::string def = opt_.default_source;
    if (def.empty() && !opt_.sources.empty()) def = opt_.sources.front().name;
    if (!def.empty()) pa << "set-default-source " << def << "\n";
    pa.close();

    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (run_ / "pulse" / "native").string()).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_.path() / "state").c_str(), 1);
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    // Daemons of tests running side by side would race for one bus name on a shared session bus
    // (found through the variable or the X display): point them at a bus that is not there.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);

    int rc = run_tool({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n", "-F",
                       (dir_.path() / "ulo.pa").string(), "--log-target=file:" + (dir_.path() / "pulse.log").string()});
    if (rc != 0) return;
    // Ready when the pid file is there and the server answers.
    for (int i = 0; i < 100; ++i) {
      if (pid_ <= 0) pid_ = read_pid();
      if (pid_ > 0 && run_tool({"pactl", "info"}) == 0) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PulseDaemon() {
    stop_feeds();
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (pid_ <= 0) pid_ = read_pid();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 200 && alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (alive(pid_)) ::kill(pid_, SIGKILL);
    }
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ok() const { return ok_; }
  std::string log_text() const { return read_file_bytes(dir_.path() / "pulse.log"); }
  std::filesystem::path fifo(const std::string& source) const { return dir_.path() / (source + ".fifo"); }

  // The module line of a pipe source (also for `pactl load-module` in a test).
  std::string pipe_source_args(const PipeSource& s) const {
    return "source_name=" + s.name + " file=" + fifo(s.name).string() + " format=" + s.format +
           " rate=" + std::to_string(s.rate) + " channels=" + std::to_string(s.channels) +
           " source_properties=\"device.description='" + s.description + "'\"";
  }
  int pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  }

  // Writes `bytes` into the source's FIFO in 20 ms pieces at the source's real-time pace, then
  // (when `then_silence` > 0) that many seconds of zeros. Runs on a thread of its own.
  // The server reads a pipe source only while something records from it: once the capture has
  // stopped, the FIFO fills and a blocking write would never return. So the writes wait for room
  // or for stop_feeds, whichever comes first.
  void feed(const PipeSource& s, std::string bytes, double then_silence = 0.0) {
    auto path = fifo(s.name);
    unsigned bps = s.bytes_per_second();
    unsigned frame = (s.format == "s16le" ? 2 : 4) * s.channels;
    feeders_.emplace_back([this, path, bps, frame, bytes = std::move(bytes), then_silence]() mutable {
      // The server holds the read end from the start, so opening without blocking finds it.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      bytes.append(static_cast<std::size_t>(then_silence * bps) / frame * frame, '\0');
      std::size_t piece = bps / 50 / frame * frame;
      auto next = std::chrono::steady_clock::now();
      for (std::size_t off = 0; off < bytes.size() && !stopping_; off += piece) {
        std::size_t n = std::min(piece, bytes.size() - off);
        const char* p = bytes.data() + off;
        while (n > 0 && !stopping_) {
          ssize_t w = ::write(fd, p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            continue;
          }
          if (w <= 0) break;
          p += w;
          n -= static_cast<std::size_t>(w);
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  void stop_feeds() {
    stopping_ = true;
    std::uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    for (auto& t : feeders_)
      if (t.joinable()) t.join();
    feeders_.clear();
    std::uint64_t drained = 0;
    if (stop_fd_ >= 0) (void)!::read(stop_fd_, &drained, sizeof drained);
    stopping_ = false;
  }

private:
  std::string pipe_source_line(const PipeSource& s) const {
    return "load-module module-pipe-source " + pipe_source_args(s);
  }
  // Running: it exists and is not a zombie waiting for whoever adopted it to reap it.
  static bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
  }
  pid_t read_pid() const {
    auto text = read_file_bytes(run_ / "pulse" / "pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }

  Options opt_;
  TempDir dir_;
  std::filesystem::path run_;
  pid_t pid_ = 0;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  // Readable while stop_feeds runs: wakes a feeder that waits for room in a full FIFO.
  int stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<std::thread> feeders_;
};

}  // namespace ulo_test
