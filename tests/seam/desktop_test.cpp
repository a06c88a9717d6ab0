// Pasting and the foreground window on a real X server: a private Xvfb of this test (so the
// focus and the clipboard belong to it alone, whatever runs beside it), a probe window in its own
// process that records its key events, and a GTK entry in this process.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/keyboard.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "lib/seam/seam.hpp"
#include "lib/seam/typing.hpp"
#include "support/fake_app.hpp"
#include "support/log_lines.hpp"

extern char** environ;
using namespace std::chrono_literals;
using ulo::platform::Clipboard;
using ulo::platform::KeyboardSimulator;
using ulo::platform::SimKey;
namespace seam = ulo_lib::seam;

namespace {

pid_t g_xvfb = -1;

// Xvfb on a free display number that it picks and reports on a pipe.
class PrivateDisplay : public ::testing::Environment {
public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd_arg = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_arg, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&g_xvfb, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) g_xvfb = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    char c;
    while (g_xvfb > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ok = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    if (g_xvfb > 0) {
      kill(g_xvfb, SIGTERM);
      waitpid(g_xvfb, nullptr, 0);
    }
  }
  static inline bool ok = false;
};

// The probe window's process; its output lines are its key events.
class Probe {
public:
  explicit Probe(const std::string& title, const std::string& machine = "") {
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    std::string exe = (std::filesystem::path(std::getenv("ULO_BUILD_DIR")) / "tests/seam/seam_term_probe").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string t = title, m = machine;
    char* argv[] = {exe.data(), t.data(), machine.empty() ? nullptr : m.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    reader_ = std::thread([this] {
      char buf[256];
      while (std::fgets(buf, sizeof buf, out_)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::lock_guard l(m_);
        lines_.push_back(line);
        cv_.notify_all();
      }
    });
    ready = wait_line_starting("ready ", 10s).has_value();
    pid = pid_;
  }
  ~Probe() {
    close(stdin_);
    waitpid(pid_, nullptr, 0);
    reader_.join();
    std::fclose(out_);
  }
  std::optional<std::string> wait_line_starting(const std::string& prefix, std::chrono::milliseconds d) {
    std::unique_lock l(m_);
    std::optional<std::string> found;
    cv_.wait_for(l, d, [&] {
      for (auto& s : lines_)
        if (s.rfind(prefix, 0) == 0) found = s;
      return found.has_value();
    });
    return found;
  }
  // The key lines seen so far.
  std::vector<std::string> keys() {
    std::lock_guard l(m_);
    std::vector<std::string> k;
    for (auto& s : lines_)
      if (s.rfind("press ", 0) == 0 || s.rfind("release ", 0) == 0) k.push_back(s);
    return k;
  }
  bool ready = false;
  pid_t pid = -1;

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::shared_ptr<Clipboard> open_clipboard() {
  auto c = Clipboard::open();
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

std::optional<std::string> clipboard_now(Clipboard& c) {
  auto r = c.read_text();
  return r ? *r : std::optional<std::string>("<unreadable>");
}

class SeamDesktop : public ::testing::Test {
protected:
  void SetUp() override {
    if (!PrivateDisplay::ok) GTEST_SKIP() << "no Xvfb";
  }
};

}  // namespace

TEST_F(SeamDesktop, ForegroundWindowGivesProgramAndTitle) {
  const std::string title = "Known title \xE2\x9C\x93 with UTF-8";
  Probe probe(title);
  ASSERT_TRUE(probe.ready);
  // No window manager: the input focus names the window.
  auto info = seam::foreground_window_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, "seam_term_probe");
  EXPECT_EQ(info->second, title);
  EXPECT_TRUE(seam::is_terminal_window());

  // A window manager's answer wins over the focus: here one that says "none is active".
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  long none = 0;
  XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&none), 1);
  XSync(d, False);
  EXPECT_FALSE(seam::foreground_window_info());
  EXPECT_FALSE(seam::is_terminal_window());
  auto id = probe.wait_line_starting("ready ", 1s);
  long xid = std::stol(id->substr(6));
  XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&xid), 1);
  XSync(d, False);
  info = seam::foreground_window_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->second, title);
  XDeleteProperty(d, DefaultRootWindow(d), active);
  XCloseDisplay(d);
}

TEST_F(SeamDesktop, OldStyleTitleIsReadAndCut) {
  // A window of this process with only WM_NAME (in COMPOUND_TEXT for its non-Latin-1 part).
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  std::string title = "\xE2\x82\xAC ";  // €
  for (int i = 0; i < 600; ++i) title += 'x';
  std::vector<char> buf(title.begin(), title.end());
  buf.push_back('\0');
  char* list[] = {buf.data()};
  XTextProperty tp{};
  ASSERT_EQ(Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &tp), Success);
  XSetWMName(d, w, &tp);
  XFree(tp.value);
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(d, w);
  XSync(d, False);
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    if (a.map_state == IsViewable) break;
    std::this_thread::sleep_for(5ms);
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  auto info = seam::foreground_window_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, "seam_desktop_test");
  EXPECT_EQ(info->second, title.substr(0, 3 + 510));  // 511 UTF-16 units: the euro sign, the space, 509 x
  EXPECT_FALSE(seam::is_terminal_window());
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST_F(SeamDesktop, ClientOfAnotherMachineKeepsItsTitleButNoProgram) {
  Probe probe("remote window", "elsewhere.invalid");
  ASSERT_TRUE(probe.ready);
  auto info = seam::foreground_window_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, "");  // its process id names no process of this machine
  EXPECT_EQ(info->second, "remote window");
}

TEST_F(SeamDesktop, TerminalGetsCtrlShiftVAndTheOldTextComesBack) {
  auto other = open_clipboard();  // another program's clipboard text
  ASSERT_TRUE(other->set_text("what the user copied"));
  Probe probe("shell");
  ASSERT_TRUE(probe.ready);
  auto mine = open_clipboard();
  ASSERT_TRUE(seam::paste_text(*mine, "ls -la"));
  EXPECT_EQ(probe.keys(), (std::vector<std::string>{"press Control_L", "press Shift_L", "press v", "release v",
                                                    "release Shift_L", "release Control_L"}));
  EXPECT_EQ(clipboard_now(*other), "what the user copied");
}

TEST_F(SeamDesktop, ClipboardChangedDuringThePasteKeepsItsNewContent) {
  Probe probe("shell");
  ASSERT_TRUE(probe.ready);
  auto other = open_clipboard();
  ASSERT_TRUE(other->set_text("before"));
  auto mine = open_clipboard();
  auto pasting = std::async(std::launch::async, [&] { return seam::paste_text(*mine, "inserted"); });
  // The last key is up: the paste waits its 400 ms for the target now.
  for (int i = 0; i < 500 && probe.keys().size() < 6; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(probe.keys().size(), 6u);
  ASSERT_TRUE(other->set_text("copied meanwhile"));
  ASSERT_TRUE(pasting.get());
  EXPECT_EQ(clipboard_now(*mine), "copied meanwhile");
}

// The user's Alt went down and up before the first key of the paste.
void expect_alt_let_go_before_the_paste(const std::vector<std::string>& keys) {
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "press Alt_L");
  EXPECT_EQ(keys[1], "release Alt_L");
  EXPECT_EQ(keys[2], "press Control_L");
}

TEST_F(SeamDesktop, HeldAltDelaysThePasteUntilReleased) {
  Probe probe("shell");
  ASSERT_TRUE(probe.ready);
  auto user = KeyboardSimulator::open();
  ASSERT_TRUE(user);
  ASSERT_TRUE((*user)->press(SimKey::Alt));
  auto mine = open_clipboard();
  ulo::log::Capture log;
  auto pasting = std::async(std::launch::async, [&] { return seam::paste_text(*mine, "x"); });
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE((*user)->release(SimKey::Alt));
  ASSERT_TRUE(pasting.get());
  expect_alt_let_go_before_the_paste(probe.keys());
  EXPECT_FALSE(ulo_test::has_line(log, "a key is still held after 1s; pasting anyway"));
}

// The user's key can go down after the first scan, while the text is put on the clipboard (the
// listen key that ends a dictation, pressed right after the last words): the keys still wait.
TEST_F(SeamDesktop, AKeyPressedWhileTheClipboardSettlesStillDelaysTheKeys) {
  Probe probe("shell");
  ASSERT_TRUE(probe.ready);
  auto user = KeyboardSimulator::open();
  ASSERT_TRUE(user);
  Display* watch = XOpenDisplay(nullptr);
  ASSERT_NE(watch, nullptr);
  const Atom clip = XInternAtom(watch, "CLIPBOARD", False);
  auto mine = open_clipboard();
  const Window before = XGetSelectionOwner(watch, clip);
  auto pasting = std::async(std::launch::async, [&] { return seam::paste_text(*mine, "x"); });
  // The moment the paste owns the clipboard, the user presses Alt (the settle time is 30 ms).
  bool taken = false;
  for (int i = 0; i < 200000 && !taken; ++i) taken = XGetSelectionOwner(watch, clip) != before;
  XCloseDisplay(watch);
  ASSERT_TRUE(taken);
  ASSERT_TRUE((*user)->press(SimKey::Alt));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE((*user)->release(SimKey::Alt));
  ASSERT_TRUE(pasting.get());
  expect_alt_let_go_before_the_paste(probe.keys());
}

TEST_F(SeamDesktop, AltHeldForASecondPastesAnywayWithAWarning) {
  Probe probe("shell");
  ASSERT_TRUE(probe.ready);
  auto user = KeyboardSimulator::open();
  ASSERT_TRUE(user);
  ASSERT_TRUE((*user)->press(SimKey::Alt));
  auto mine = open_clipboard();
  ulo::log::Capture log;
  ASSERT_TRUE(seam::paste_text(*mine, "x"));
  EXPECT_TRUE(ulo_test::has_line(log, "a key is still held after 1s; pasting anyway"));
  ASSERT_TRUE((*user)->release(SimKey::Alt));
  auto keys = probe.keys();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "press Alt_L");
  EXPECT_EQ(keys[1], "press Control_L");  // Alt was still down
}

TEST_F(SeamDesktop, ImageOnlyClipboardIsEmptyAfterThePaste) {
  Probe probe("shell");
  ASSERT_TRUE(probe.ready);
  // A clipboard owner that offers no text (as an image viewer would).
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gtk_clipboard_set_image(cb, pixbuf);
  g_object_unref(pixbuf);
  auto mine = open_clipboard();
  auto pasting = std::async(std::launch::async, [&] { return seam::paste_text(*mine, "x"); });
  while (pasting.wait_for(5ms) != std::future_status::ready) gtk_main_iteration_do(FALSE);
  ASSERT_TRUE(pasting.get());
  auto other = open_clipboard();
  EXPECT_EQ(clipboard_now(*other), std::nullopt);
}

TEST_F(SeamDesktop, LargeClipboardArrivesInPiecesAndIsCut) {
  // GTK hands over texts this large in INCR pieces.
  std::string big;
  for (int i = 0; i < 150000; ++i) big += "\xC3\xA9";  // 300,000 bytes
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, big.c_str(), static_cast<gint>(big.size()));
  // A connection of the test's own: the job's shared one would outlive the test's X server.
  auto mine = open_clipboard();
  auto reading = std::async(std::launch::async, [&] { return mine->read_text(); });
  while (reading.wait_for(2ms) != std::future_status::ready) gtk_main_iteration_do(FALSE);
  auto read = reading.get();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, big);
  std::string got = seam::cut_to_scalars(**read, seam::kClipboardLimit);
  EXPECT_EQ(seam::count_scalars(got), 20000u);
  EXPECT_EQ(got, big.substr(0, 40000));
  gtk_clipboard_clear(cb);
}

TEST_F(SeamDesktop, TextPastesIntoAFocusedGtkEntry) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "entry");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(win), entry);
  gtk_widget_show_all(win);
  while (!gtk_widget_get_mapped(win)) gtk_main_iteration_do(TRUE);
  // No window manager: this window takes the focus itself.
  GdkWindow* gw = gtk_widget_get_window(win);
  XSetInputFocus(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), RevertToParent, CurrentTime);
  gtk_widget_grab_focus(entry);
  for (int i = 0; i < 200 && !gtk_window_has_toplevel_focus(GTK_WINDOW(win)); ++i) {
    gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(win)));
  auto other = open_clipboard();
  ASSERT_TRUE(other->set_text("the user's own text"));
  EXPECT_FALSE(seam::is_terminal_window());

  auto app = std::make_shared<ulo_test::FakeApp>();
  auto [tx, rx] = ulo::rt::unbounded_channel<std::string>();
  std::thread typing([rx = std::move(rx), app]() mutable { seam::run_typing(std::move(rx), app); });
  ASSERT_EQ(tx.try_send(std::string("Grüße, world")), ulo::rt::TrySend::Ok);
  ASSERT_EQ(tx.try_send(std::string(" and more")), ulo::rt::TrySend::Ok);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (app->events_named("ulo:typed").size() < 2 && std::chrono::steady_clock::now() < deadline)
    gtk_main_iteration_do(FALSE), std::this_thread::sleep_for(1ms);
  auto typed = app->events_named("ulo:typed");
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].payload, "null");
  for (int i = 0; i < 20; ++i) gtk_main_iteration_do(FALSE);
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "Grüße, world and more");
  // The typing thread serves the user's text again while it lives.
  EXPECT_EQ(clipboard_now(*other), "the user's own text");
  tx.reset();
  typing.join();
  gtk_widget_destroy(win);
}

// Registered before the shared main runs the tests.
const auto* const g_display_env = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);
