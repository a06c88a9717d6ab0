// Every child the program starts holds the descriptors it is given and no other, whatever the rest
// of the process opened without close-on-exec: descriptors opened here the way the web engine
// opens its random source and its memory monitor's files, and a web view with a running page.
// Each child says what it holds (fd_report.hpp): the voice model's helper, xdg-open, the program
// a restart runs, and the GL probe's child (through an EGL vendor library that glvnd loads there).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/graphics.hpp"
#include "platform/helper_process.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/webview.hpp"
#include "support/desktop_pump.hpp"
#include "support/eventually.hpp"

namespace pf = ulo::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Held {
  int fd = -1;
  std::string target;
};

// A descriptor a child is given besides its standard streams: its number (-1: any) and the kind
// its target starts with ("socket:", "pipe:").
struct Given {
  int fd = -1;
  std::string kind;
};

std::optional<std::vector<Held>> read_report(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::vector<Held> out;
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.push_back({std::stoi(line.substr(0, tab)), line.substr(tab + 1)});
  }
  return out;
}

// What the child held beyond its standard streams and what it was given, and what it was given
// but did not hold, as lines for the failure's text.
std::string faults(const std::vector<Held>& held, const std::vector<Given>& given) {
  std::string out;
  std::vector<bool> found(given.size(), false);
  for (const auto& h : held) {
    if (h.fd <= 2) continue;
    bool ok = false;
    for (std::size_t i = 0; i < given.size() && !ok; ++i)
      if (!found[i] && (given[i].fd < 0 || given[i].fd == h.fd) && h.target.starts_with(given[i].kind))
        ok = found[i] = true;
    if (!ok) out += "\n  not given: " + std::to_string(h.fd) + " -> " + h.target;
  }
  for (std::size_t i = 0; i < given.size(); ++i)
    if (!found[i]) out += "\n  given but not held: " + std::to_string(given[i].fd) + " " + given[i].kind;
  return out;
}

// A scratch folder with the stand-in programs (named as the child they stand for) and the
// reports, set up in the environment before any thread starts.
class ChildDescriptors : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    dir_ = fs::temp_directory_path() / ("ulo-child-fds-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "report");
    for (const char* name : {"helper", "xdg-open", "restarted"})
      fs::create_symlink(ULO_FD_REPORT_PROGRAM, dir_ / "bin" / name);
    std::ofstream(dir_ / "vendor.json") << R"({"file_format_version":"1.0.0","ICD":{"library_path":")"
                                        << ULO_FAKE_EGL_VENDOR << R"("}})";
    const char* path = std::getenv("PATH");
    setenv("PATH", ((dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("ULO_TEST_FD_REPORT_DIR", (dir_ / "report").c_str(), 1);
  }
  void TearDown() override {
    for (int fd : opened_) ::close(fd);
    if (win_) {
      win_->close();
      ulo_test::pump_until([] { return false; }, 200ms);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Descriptors opened as the web engine opens its own: without close-on-exec.
  void open_like_the_engine() {
    for (const char* p : {"/dev/urandom", "/proc/meminfo", "/proc/self/cgroup"}) {
      const int fd = ::open(p, O_RDONLY);
      ASSERT_GE(fd, 0) << p;
      opened_.push_back(fd);
    }
  }

  // A web view whose page has run a script that asks for random numbers and memory.
  void open_web_view() {
    ASSERT_TRUE(pf::init_desktop().ok());
    pf::WebWindowOptions o;
    o.title = "children";
    o.url =
        "data:text/html,<html><body><script>"
        "const a = new Uint32Array(64); crypto.getRandomValues(a);"
        "window.kept = Array.from({length: 20000}, (_, i) => ({i, r: Math.random()}));"
        "</script></body></html>";
    o.width = 200;
    o.height = 120;
    o.accelerated = false;
    o.focusable = false;
    pf::WebWindowCallbacks cb;
    cb.page_loaded = [this](const std::string&) { loaded_ = true; };
    auto made = pf::create_web_window(o, std::move(cb));
    ASSERT_TRUE(made.ok());
    win_ = std::move(*made);
    ASSERT_TRUE(ulo_test::pump_until([&] { return loaded_; }));
    ulo_test::pump_until([] { return false; }, 500ms);
  }

  // Starts the child with `start` (which returns once the child has ended) and checks what it
  // reported under `name`.
  void check(const std::string& name, const std::function<void()>& start, const std::vector<Given>& given) {
    SCOPED_TRACE(name);
    const fs::path report = dir_ / "report" / name;
    fs::remove(report);
    start();
    std::optional<std::vector<Held>> held;
    ASSERT_TRUE(ulo_test::eventually([&] { return (held = read_report(report)).has_value(); }, 10s))
        << "the child did not report";
    const std::string wrong = faults(*held, given);
    EXPECT_TRUE(wrong.empty()) << "the child " << name << ":" << wrong;
  }

  fs::path dir_;
  std::vector<int> opened_;
  std::unique_ptr<pf::WebWindow> win_;
  bool loaded_ = false;
};

}  // namespace

TEST_F(ChildDescriptors, EachChildHoldsOnlyWhatItIsGiven) {
  open_like_the_engine();

  // The GL probe runs before any web view, as in the program: its child loads EGL afresh, and
  // finds only the reporting vendor.
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", (dir_ / "vendor.json").c_str(), 1);
  check("egl-vendor", [] { EXPECT_FALSE(pf::probe_gl_renderer(10000)); }, {{-1, "pipe:"}});
  unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");

  open_web_view();
  const fs::path bin = dir_ / "bin";
  struct Case {
    const char* name;
    std::function<void()> start;
    std::vector<Given> given;
  } cases[] = {
      {"helper",
       [&] {
         auto h = pf::HelperProcess::start((bin / "helper").string(), {});
         ASSERT_TRUE(h.ok()) << h.error().message();
       },  // its end drops the socket and waits for the helper
       {{pf::kHelperSocket, "socket:"}}},
      {"xdg-open", [] { EXPECT_TRUE(pf::open_in_browser("https://example.test/page").ok()); }, {}},
      {"restarted",
       [&] {
         const std::string program = (bin / "restarted").string();
         const pid_t pid = ::fork();
         if (pid == 0) {
           (void)pf::replace_process(program, {"restarted"});
           ::_exit(127);
         }
         ASSERT_GT(pid, 0);
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restart did not run the program";
       },
       {}},
  };
  for (const auto& c : cases) check(c.name, c.start, c.given);
}
