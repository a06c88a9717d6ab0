// The shell's own windows under a real display (Xvfb with openbox in the test run): the pages and
// notes windows with their navigation check against a loopback server, and the round window's
// placement and cursor loop driven with XTest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "framework/application.hpp"
#include "lib/shell/context.hpp"
#include "lib/desktop/cursor.hpp"
#include "lib/desktop/pages.hpp"
#include "lib/shell/shell_app.hpp"
#include "platform/desktop.hpp"
#include "runtime/log.hpp"
#include "support/desktop_pump.hpp"
#include "support/own_runtime.hpp"
#include "support/test_server.hpp"

namespace fw = ulo::fw;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace ulo_lib;

namespace {

using ulo_test::pump_until;

// The real application handle, except that the browser is not started: the addresses it would
// open are kept.
class RecordingShell : public ShellApp {
public:
  using ShellApp::ShellApp;
  ulo::Result<void> open_url(const std::string& url) override {
    std::lock_guard l(m);
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened_now() {
    std::lock_guard l(m);
    return opened;
  }
  std::mutex m;
  std::vector<std::string> opened;
};

struct Host {
  std::shared_ptr<fw::Application> fwk;
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<ulo_test::TestServer> srv;
  std::mutex m;
  std::map<std::string, int> loads;
  std::vector<json> reports;
};
Host* g_host = nullptr;

// Keeps the loop running for a while (for checks that something does NOT happen).
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

int loads(const std::string& label) {
  std::lock_guard l(g_host->m);
  return g_host->loads[label];
}
std::size_t report_count() {
  std::lock_guard l(g_host->m);
  return g_host->reports.size();
}
std::vector<json> reports() {
  std::lock_guard l(g_host->m);
  return g_host->reports;
}

std::size_t requests_for(const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : g_host->srv->requests())
    if (r.target == path || r.target.rfind(path + "?", 0) == 0) ++n;
  return n;
}

std::string page_url(fw::Window& w) {
  auto u = w.url();
  return u ? u.value() : std::string();
}

// Clicks a link made in the page, as a user's click on it would.
void click_link(fw::Window& w, const std::string& href) {
  ASSERT_TRUE(w.eval("(() => { const a = document.createElement('a'); a.href = " + json(href).dump() +
                     "; a.textContent = 'x'; document.body.appendChild(a); a.click(); })();"));
}

class ShellWindows : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    static Host host;
    g_host = &host;
    host.srv = std::make_unique<ulo_test::TestServer>();
    for (const char* path : {"/connect", "/other", "/notes/page", "/notes/more"})
      host.srv->route("GET", path,
                      ulo_test::Reply::text(200, std::string("<!doctype html><html><body>") + path + "</body></html>",
                                            "text/html"));
    setenv("TOLVEX_SERVER", ("ws://127.0.0.1:" + std::to_string(host.srv->port())).c_str(), 1);

    fw::Context c;
    c.version = std::string(kAppVersion);
    c.assets = fw::AssetStore::from_plain(
        {{"/index.html", "<!doctype html><html><body style=\"margin:0;background:transparent\"></body></html>"}});
    c.access = access_table();
    c.access.entries.push_back({"test", {"main"}, {fw::OriginPattern::local()}, {"report"}});
    c.windows.push_back(main_window_spec());
    host.fwk = fw::Application::create(std::move(c));
    auto state = std::make_shared<AppState>();
    host.shell = std::make_shared<RecordingShell>(host.fwk, state);
    host.shell->set_self(host.shell);
    host.fwk->set_invoke_handler([](fw::Invocation&& inv) {
      if (inv.name() != "report") return false;
      std::lock_guard l(g_host->m);
      g_host->reports.push_back(inv.args());
      inv.resolve(nullptr);
      return true;
    });
    host.fwk->on_window_event([](fw::Window& w, const fw::WindowEvent& e) {
      std::lock_guard l(g_host->m);
      if (e.kind == fw::WindowEvent::Kind::PageLoaded) g_host->loads[w.label()]++;
    });
    auto r = host.fwk->start();
    ASSERT_TRUE(r) << fmt::format("{:?}", r.error());
    ASSERT_TRUE(pump_until([] { return loads("main") > 0; }));
  }
  static void TearDownTestSuite() { unsetenv("TOLVEX_SERVER"); }

  void SetUp() override {
    if (!g_host || !g_host->shell) GTEST_SKIP() << "no X display";
    app_ = g_host->shell;
  }
  App app_;
};

// ---- the pages window

TEST_F(ShellWindows, PagesWindowChangesOnlyTheFragmentOnItsPageAndReloadsElsewhere) {
  auto& srv = *g_host->srv;
  auto& fwk = *g_host->fwk;
  ASSERT_EQ(fwk.window("pages"), nullptr);
  ASSERT_TRUE(open_pages_window(app_, Page::Live));
  auto win = fwk.window("pages");
  ASSERT_TRUE(win);
  EXPECT_TRUE(pump_until([] { return loads("pages") == 1; }));
  EXPECT_EQ(page_url(*win), srv.url("/connect#live"));
  ASSERT_EQ(requests_for("/connect"), 1u);

  // The same page: the fragment changes, nothing is fetched or loaded again.
  ASSERT_TRUE(open_pages_window(app_, Page::Connect));
  EXPECT_TRUE(pump_until([&] { return page_url(*win) == srv.url("/connect#connections"); }));
  pump_for(300ms);
  EXPECT_EQ(loads("pages"), 1);
  EXPECT_EQ(requests_for("/connect"), 1u);
  EXPECT_EQ(fwk.window("pages"), win);  // still the one window

  // The user moved to another page of the server: the next request loads the connect page anew.
  click_link(*win, "/other");
  ASSERT_TRUE(pump_until([&] { return loads("pages") == 2; }));
  EXPECT_EQ(page_url(*win), srv.url("/other"));
  ASSERT_TRUE(open_pages_window(app_, Page::Live));
  EXPECT_TRUE(pump_until([] { return loads("pages") == 3; }));
  EXPECT_EQ(page_url(*win), srv.url("/connect#live"));
  EXPECT_EQ(requests_for("/connect"), 2u);
  EXPECT_TRUE(g_host->shell->opened_now().empty());
  ASSERT_TRUE(win->close());
  EXPECT_TRUE(pump_until([&] { return fwk.window("pages") == nullptr; }));
}

TEST_F(ShellWindows, ForeignLinksGoToTheBrowserAndOtherSchemesNowhere) {
  auto& srv = *g_host->srv;
  ulo::log::Capture cap;
  ASSERT_TRUE(open_pages_window(app_, Page::Connect));
  auto win = g_host->fwk->window("pages");
  ASSERT_TRUE(win);
  ASSERT_TRUE(pump_until([] { return loads("pages") >= 1; }));
  int loaded = loads("pages");
  auto before = page_url(*win);
  auto requests = srv.request_count();

  // Another host is another origin: refused, only its origin logged. (Nothing is fetched: the
  // check comes before any request.)
  auto other_origin = "http://127.0.0.2:" + std::to_string(srv.port());
  std::string foreign = other_origin + "/private/path?token=s3cret#part";
  click_link(*win, foreign);
  ASSERT_TRUE(pump_until([] { return !g_host->shell->opened_now().empty(); }));
  EXPECT_EQ(g_host->shell->opened_now(), std::vector<std::string>{foreign});
  EXPECT_TRUE(cap.contains("opening " + other_origin + " in the browser"));
  for (const auto& l : cap.lines()) {
    EXPECT_EQ(l.message.find("private"), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("s3cret"), std::string::npos) << l.message;
  }

  // A mail address: refused, logged with its scheme, nothing opened.
  click_link(*win, "mailto:someone@example.org");
  ASSERT_TRUE(pump_until([&] { return cap.contains("the pages window refused a mailto address"); }));
  pump_for(200ms);
  EXPECT_EQ(g_host->shell->opened_now().size(), 1u);
  EXPECT_EQ(page_url(*win), before);
  EXPECT_EQ(loads("pages"), loaded);
  EXPECT_EQ(srv.request_count(), requests);
  for (const auto& l : cap.lines()) EXPECT_EQ(l.message.find("someone@"), std::string::npos) << l.message;
  ASSERT_TRUE(win->close());
  EXPECT_TRUE(pump_until([&] { return g_host->fwk->window("pages") == nullptr; }));
  std::lock_guard l(g_host->shell->m);
  g_host->shell->opened.clear();
}

// ---- the notes window

TEST_F(ShellWindows, NotesWindowIsBuiltOnceAndKeepsToTheServer) {
  auto& srv = *g_host->srv;
  auto& fwk = *g_host->fwk;
  open_notes_window(app_);  // returns at once; the window is built on the blocking pool
  ASSERT_TRUE(pump_until([&] { return fwk.window("notes") != nullptr && loads("notes") == 1; }));
  auto win = fwk.window("notes");
  EXPECT_EQ(page_url(*win), srv.url("/notes/page"));
  auto size = win->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size.value().width, static_cast<int>(560 * win->scale_factor().value()));

  // A second request only raises it.
  open_notes_window(app_);
  pump_for(300ms);
  EXPECT_EQ(fwk.window("notes"), win);
  EXPECT_EQ(loads("notes"), 1);
  EXPECT_EQ(requests_for("/notes/page"), 1u);

  // The same check as the pages window: its own server's pages load, others go to the browser.
  click_link(*win, "/notes/more");
  ASSERT_TRUE(pump_until([] { return loads("notes") == 2; }));
  EXPECT_EQ(page_url(*win), srv.url("/notes/more"));
  // The same host and port under another scheme is another origin too.
  auto elsewhere = "https://127.0.0.1:" + std::to_string(srv.port()) + "/elsewhere";
  click_link(*win, elsewhere);
  ASSERT_TRUE(pump_until([] { return !g_host->shell->opened_now().empty(); }));
  EXPECT_EQ(g_host->shell->opened_now(), std::vector<std::string>{elsewhere});
  EXPECT_EQ(page_url(*win), srv.url("/notes/more"));
  ASSERT_TRUE(win->close());
  EXPECT_TRUE(pump_until([&] { return fwk.window("notes") == nullptr; }));
  std::lock_guard l(g_host->shell->m);
  g_host->shell->opened.clear();
}

// ---- stacking order

// True when the X window `w` is `target` or holds it (a window manager's frame holds its client).
bool holds(Display* d, Window w, Window target, int depth = 0) {
  if (w == target) return true;
  if (depth >= 3) return false;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = holds(d, kids[i], target, depth + 1);
    if (kids) XFree(kids);
  }
  return found;
}

// Where the window stands among the screen's top-level windows, counted from the bottom of the
// stack (the server's own order, with or without a window manager); -1 when it is not shown.
int stack_place(Display* d, Window target) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  XSync(d, False);
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return -1;
  int place = -1;
  for (unsigned i = 0; i < n && place < 0; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && holds(d, kids[i], target))
      place = static_cast<int>(i);
  }
  if (kids) XFree(kids);
  return place;
}

// A window that is opened or raised on request comes to the front: opening the notes while the
// live tab is up shows the notes in front, and asking for either again brings that one back up.
TEST_F(ShellWindows, AWindowOpenedOrRaisedOnRequestComesToTheFront) {
  auto& fwk = *g_host->fwk;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  ASSERT_TRUE(open_pages_window(app_, Page::Live));
  ASSERT_TRUE(pump_until([&] { return loads("pages") >= 1; }));
  open_notes_window(app_);
  ASSERT_TRUE(pump_until([&] { return fwk.window("notes") != nullptr && loads("notes") >= 1; }));
  auto id = [&](const char* label) { return static_cast<Window>(fwk.window(label)->native_id().value()); };
  const Window live = id("pages"), notes = id("notes");
  struct Step {
    const char* what;
    std::function<void()> ask;
    Window front, behind;
  } steps[] = {
      {"the notes opened while the live tab is up", [] {}, notes, live},
      {"the live tab asked for again", [&] { ASSERT_TRUE(open_pages_window(app_, Page::Live)); }, live, notes},
      {"the notes asked for again", [&] { open_notes_window(app_); }, notes, live},
  };
  for (auto& s : steps) {
    s.ask();
    EXPECT_TRUE(pump_until([&] { return stack_place(d, s.front) > stack_place(d, s.behind); }, 5s))
        << s.what << ": front at " << stack_place(d, s.front) << ", behind at " << stack_place(d, s.behind);
  }
  XCloseDisplay(d);
  for (const char* label : {"notes", "pages"}) {
    auto w = fwk.window(label);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->close());
    EXPECT_TRUE(pump_until([&] { return fwk.window(label) == nullptr; }));
  }
}

// ---- placement and the cursor loop

struct Pointer {
  Display* d = XOpenDisplay(nullptr);
  ~Pointer() {
    if (d) XCloseDisplay(d);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
  }
  void click() {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }
};

std::vector<json> cursor_reports() {
  std::vector<json> out;
  for (auto& r : reports())
    if (r.contains("inside")) out.push_back(r);
  return out;
}
std::size_t clicks() {
  std::size_t n = 0;
  for (auto& r : reports())
    if (r.contains("click")) ++n;
  return n;
}

TEST_F(ShellWindows, RoundWindowCoversThePrimaryMonitorAndTakesClicksOnlyOverTheUlo) {
  int xtest_ev, xtest_err, major, minor;
  Pointer ptr;
  ASSERT_TRUE(ptr.d);
  if (!XTestQueryExtension(ptr.d, &xtest_ev, &xtest_err, &major, &minor)) GTEST_SKIP() << "no XTest";
  auto& fwk = *g_host->fwk;
  auto win = fwk.window("main");
  ASSERT_TRUE(win);

  // The page reports every cursor event and every click that reaches it.
  auto armed = win->eval(R"((async () => {
    await window.__ULO__.listen('ulo:cursor', e => window.__ULO__.invoke('report', e.payload));
    document.addEventListener('mousedown', e => window.__ULO__.invoke('report', {click: [e.clientX, e.clientY]}));
    await window.__ULO__.invoke('report', {armed: true});
  })();)");
  ASSERT_TRUE(armed);
  ASSERT_TRUE(pump_until([] { return report_count() >= 1; }));

  ASSERT_TRUE(place_main_window(app_));
  auto mon = fwk.primary_monitor();
  ASSERT_TRUE(mon && mon.value());
  const auto m = *mon.value();
  EXPECT_TRUE(pump_until([&] {
    auto s = win->inner_size();
    auto p = win->outer_position();
    return s && p && s.value().width == m.width && s.value().height == m.height && p.value().first == m.x &&
           p.value().second == m.y;
  }));
  EXPECT_EQ(win->current_monitor().value().value().width, m.width);

  double scale = win->scale_factor().value();
  auto origin = win->outer_position().value();
  auto screen = [&](double px, double py) {
    return std::pair<int, int>(origin.first + static_cast<int>(px * scale),
                               origin.second + static_cast<int>(py * scale));
  };
  place_sphere(*app_, Sphere{300, 200, 40});
  ptr.move(screen(600, 500).first, screen(600, 500).second);
  // The loop runs on a runtime of the test's own and ends with the test, before the suite's
  // window goes. While it ends it may be waiting for the main thread (the window's id), so the
  // desktop loop is pumped until it has.
  struct EndsWithTheTest {
    ulo_test::OwnRuntime own;
    ulo::rt::JoinHandle<void> loop;
    bool end() {
      own.stop_signal().raise();
      bool ended = pump_until([&] { return loop.is_finished(); });
      return own.shut_down() && ended;
    }
    ~EndsWithTheTest() { EXPECT_TRUE(end()) << "the cursor loop outlived the test"; }
  } cursor;
  cursor.loop = ulo::rt::spawn([app = app_]() { return track_cursor(app); });

  // Outside: the window lets clicks through to what lies below.
  pump_for(200ms);
  ptr.click();
  pump_for(200ms);
  EXPECT_EQ(clicks(), 0u);
  EXPECT_TRUE(cursor_reports().empty());

  // Into the circle: one event, and the window takes the click there; moving inside adds nothing.
  ptr.move(screen(300, 200).first, screen(300, 200).second);
  ASSERT_TRUE(pump_until([] { return !cursor_reports().empty(); }));
  EXPECT_EQ(cursor_reports(), std::vector<json>{json::parse(R"({"inside":true})")});
  for (auto [x, y] : {std::pair(310, 205), std::pair(290, 190), std::pair(300, 230)}) {
    ptr.move(screen(x, y).first, screen(x, y).second);
    pump_for(100ms);
  }
  ptr.click();
  EXPECT_TRUE(pump_until([] { return clicks() == 1; }));
  EXPECT_EQ(cursor_reports().size(), 1u);

  // Out again: one event back, and clicks pass through once more.
  ptr.move(screen(400, 200).first, screen(400, 200).second);
  ASSERT_TRUE(pump_until([] { return cursor_reports().size() == 2; }));
  EXPECT_EQ(cursor_reports()[1], json::parse(R"({"inside":false})"));
  pump_for(200ms);
  ptr.click();
  pump_for(200ms);
  EXPECT_EQ(clicks(), 1u);
  EXPECT_EQ(cursor_reports().size(), 2u);

  // A placement while the cursor is over the ulo switches click-through on; the loop notices and
  // makes the window touchable there again.
  ptr.move(screen(300, 200).first, screen(300, 200).second);
  ASSERT_TRUE(pump_until([] { return cursor_reports().size() == 3; }));
  ASSERT_TRUE(place_main_window(app_));
  ASSERT_TRUE(pump_until([] { return cursor_reports().size() == 4; }));
  EXPECT_EQ(cursor_reports()[3], json::parse(R"({"inside":true})"));
  ptr.click();
  EXPECT_TRUE(pump_until([] { return clicks() == 2; }));
}

}  // namespace
