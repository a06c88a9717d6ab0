// The real window under X (Xvfb with openbox in the test run): pages in web views calling
// commands through the bridge, events to pages, the access check and file drops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/application.hpp"
#include "lib/shell/context.hpp"
#include "platform/desktop.hpp"
#include "support/desktop_pump.hpp"
#include "support/test_server.hpp"

// Last: X11's macros (None, Bool, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace fw = ulo::fw;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One application for the whole process (the toolkit starts once); the test thread is the main
// thread and drives the loop while it waits.
struct Host {
  // Stays null when there is no display, and each test's SetUp skips on that.
  std::shared_ptr<fw::Application> app;
  // Guards reports, ran, dropped and loads. pump_until holds it while a predicate runs, and
  // std::mutex is not recursive, so a predicate must not lock it again.
  std::mutex m;
  // Arguments of the "report" calls, oldest first. take_report removes them from the front.
  std::vector<json> reports;
  // Names that reached the handler and have no branch of their own there. A refused command must
  // leave no trace here.
  std::vector<std::string> ran;
  std::vector<std::string> dropped;
  // Page loads per window label. It is a count and not a flag, so that a test can wait for a load
  // newer than the one it already saw.
  std::map<std::string, int> loads;
  // Lets the "slow" answer go once "fast" has been answered. Nothing clears it, so another test
  // that relies on the wait would have to reset it first. It is atomic because the waiting thread
  // polls it without the lock.
  std::atomic<bool> fast_answered{false};
};
Host* g_host = nullptr;

// The predicates read the host's records: under their lock.
template <class P>
bool pump_until(P pred, std::chrono::milliseconds limit = 30s) {
  // The lock is taken afresh for each check and dropped when the check returns, so handlers run by
  // the loop in between can take it themselves.
  return ulo_test::pump_until(
      [&] {
        std::lock_guard l(g_host->m);
        return pred();
      },
      limit);
}

// Plays the application's commands. Every name gets an answer, so a page that sees an error was
// turned away before this point.
bool handle(fw::Invocation&& inv) {
  auto& h = *g_host;
  const auto& n = inv.name();
  if (n == "report") {
    std::lock_guard l(h.m);
    h.reports.push_back(inv.args());
    inv.resolve(nullptr);
  } else if (n == "echo") {
    inv.resolve(inv.args());
  } else if (n == "fast") {
    inv.resolve("fast");
    // Set after the answer is given, so the thread holding "slow" cannot resolve first.
    h.fast_answered.store(true);
  } else if (n == "slow") {
    // Answered later from another thread, once the later call has its answer.
    std::thread([inv = std::move(inv)]() mutable {
      while (!g_host->fast_answered.load()) std::this_thread::sleep_for(1ms);
      inv.resolve("slow");
    }).detach();
  } else {
    // The echoed name shows the page that its call arrived here, and the record shows the test the
    // same from the host's side.
    std::lock_guard l(h.m);
    h.ran.push_back(n);
    inv.resolve("ran " + n);
  }
  return true;
}

// Waits for the oldest report and removes it, so each report is read once. On a timeout the result
// is the JSON string "no report", which fails the caller's comparison and shows in its message.
json take_report(std::chrono::milliseconds limit = 30s) {
  json out;
  bool got = pump_until([&] { return !g_host->reports.empty(); }, limit);
  if (!got) return json("no report");
  // The lock must be taken again, since pump_until released it. The front element still stands,
  // because reports are erased only here, on the test thread.
  std::lock_guard l(g_host->m);
  out = g_host->reports.front();
  g_host->reports.erase(g_host->reports.begin());
  return out;
}

// Runs an async snippet in the window's page; its value (or error) comes back as a report.
json run_js(fw::Window& w, const std::string& body) {
  // The inner async function lets the body use await and return, and the outer one turns a throw
  // into {err: ...}. An undefined value becomes null, since JSON would drop the member. The body
  // is pasted in on the same line as the closing code, so it must not end in a // comment.
  std::string script = "(async () => { try { const v = await (async () => {" + body +
                       "})(); await window.__ULO__.invoke('report', {ok: v === undefined ? null : v}); } catch (e) {"
                       " await window.__ULO__.invoke('report', {err: String(e)}); } })();";
  // The value travels back through the "report" command and not through eval, so the window's
  // label and origin must be granted that command.
  auto r = w.eval(script);
  if (!r) return json("eval failed");
  return take_report();
}

// The application is started once for the suite and shared by its tests, so host records carry
// over from one test to the next and a test clears those it compares whole.
class HostWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    // Static, so the host outlives this function: g_host and the callbacks below keep pointing to
    // it.
    static Host host;
    g_host = &host;
    fw::Context c;
    c.version = "0.4.45";
    c.assets = fw::AssetStore::from_plain({{"/index.html", "<!doctype html><html><body>test page</body></html>"}});
    c.access = ulo_lib::access_table();
    fw::OriginPattern configured;
    // Reads the variable at the time of the call, so a test can name its server's origin after the
    // application has started.
    configured.dynamic = []() -> std::optional<std::string> {
      const char* s = std::getenv("TEST_PAGES_ORIGIN");
      return s ? std::optional<std::string>(s) : std::nullopt;
    };
    // Adds the test's own commands to the application's table, for both labels. Without "report"
    // here run_js would get no answer from either window.
    c.access.entries.push_back(
        {"test", {"main", "pages"}, {fw::OriginPattern::local(), configured}, {"echo", "fast", "slow", "report"}});
    auto spec = ulo_lib::main_window_spec();
    spec.focusable = true;
    c.windows.push_back(spec);
    host.app = fw::Application::create(std::move(c));
    host.app->set_invoke_handler(handle);
    host.app->on_window_event([](fw::Window& w, const fw::WindowEvent& e) {
      std::lock_guard l(g_host->m);
      if (e.kind == fw::WindowEvent::Kind::PageLoaded) g_host->loads[w.label()]++;
      if (e.kind == fw::WindowEvent::Kind::FileDrop)
        for (auto& p : e.paths) g_host->dropped.push_back(p);
    });
    auto r = host.app->start();
    ASSERT_TRUE(r) << fmt::format("{:?}", r.error());
    // run_js needs a loaded page with the bridge in it, so no test may begin before this.
    ASSERT_TRUE(pump_until([] { return g_host->loads["main"] > 0; }));
  }
  void SetUp() override {
    if (!g_host || !g_host->app) GTEST_SKIP() << "no X display";
    main_ = g_host->app->window("main");
    ASSERT_TRUE(main_);
  }
  fw::WindowPtr main_;
};

// The é checks that text outside ASCII survives both directions of the bridge.
TEST_F(HostWindow, EchoCommandAnswersWithItsArguments) {
  auto r = run_js(*main_, "return await window.__ULO__.invoke('echo', {v: 42, s: 'é'});");
  EXPECT_EQ(r, json::parse(R"({"ok":{"v":42,"s":"é"}})"));
}

// The page calls "slow" first, but the handler holds that answer until "fast" has its own. A
// bridge that answered strictly in call order would never finish, and the test would end with "no
// report".
TEST_F(HostWindow, TaskAnsweredLaterOvertakesLaterAtOnceCall) {
  auto r = run_js(*main_, R"(
    const order = [];
    const a = window.__ULO__.invoke('slow', {}).then(v => order.push(v));
    const b = window.__ULO__.invoke('fast', {}).then(v => order.push(v));
    await Promise.all([a, b]);
    return order;)");
  EXPECT_EQ(r, json::parse(R"({"ok":["fast","slow"]})"));
}

TEST_F(HostWindow, ThousandEventsFromFourThreadsArriveInOrder) {
  // Returns only after listen has settled, so no event can be sent before the page hears them. The
  // listener later sends a report of its own, outside run_js, when the 1000th event arrives.
  auto ready = run_js(*main_, R"(
    window.__got = [];
    window.__unlisten = await window.__ULO__.listen('ulo:test-seq', e => {
      window.__got.push(e.payload.s);
      if (window.__got.length === 1000) {
        let ordered = true;
        for (let i = 0; i < 1000; i++) if (window.__got[i] !== i) ordered = false;
        window.__ULO__.invoke('report', {count: window.__got.length, ordered});
      }
    });
    return 'listening';)");
  ASSERT_EQ(ready, json::parse(R"({"ok":"listening"})"));
  std::mutex seq_m;
  int seq = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // Four threads of 250 give the numbers 0 to 999, which is what the page compares with its
      // array indexes.
      for (int i = 0; i < 250; ++i) {
        std::lock_guard l(seq_m);  // the sequence number and the emit happen as one step
        // Doubled braces are fmt's escape for single ones: with seq at 7 the payload is {"s":7}.
        g_host->app->emit("ulo:test-seq", fmt::format(R"({{"s":{}}})", seq++));
      }
    });
  // This blocks the main thread without running the loop, so emit has to return without waiting
  // for that thread.
  for (auto& t : ts) t.join();
  EXPECT_EQ(take_report(), json::parse(R"({"count":1000,"ordered":true})"));
  // After unlisten the page hears nothing more.
  auto after = run_js(*main_, R"(
    await window.__unlisten();
    window.__got = [];
    await window.__ULO__.invoke('echo', {});
    return 'off';)");
  EXPECT_EQ(after, json::parse(R"({"ok":"off"})"));
  g_host->app->emit("ulo:test-seq", R"({"s":0})");
  // The pause gives a stray event time to arrive. The array was emptied after unlisten, so one
  // such event would make the length 1.
  auto none = run_js(*main_, "await new Promise(r => setTimeout(r, 100)); return window.__got.length;");
  EXPECT_EQ(none, json::parse(R"({"ok":0})"));
}

TEST_F(HostWindow, RefusedCommandRunsNoCodeAndNamesTheCommand) {
  {
    std::lock_guard l(g_host->m);
    // Earlier tests may have left names here, and the comparison at the end is with the whole
    // list.
    g_host->ran.clear();
  }
  for (const char* cmd : {"hotkeys_get", "get_token", "compact_set"}) {
    auto r = run_js(*main_, std::string("return await window.__ULO__.invoke('") + cmd + "', {});");
    ASSERT_TRUE(r.contains("err")) << r;
    EXPECT_NE(r["err"].get<std::string>().find(cmd), std::string::npos) << r;
    EXPECT_NE(r["err"].get<std::string>().find("not allowed"), std::string::npos) << r;
  }
  // Names are case-sensitive: Mode_now is unknown while mode_now is granted. An unknown name gets
  // a different message from a refused one.
  auto unknown = run_js(*main_, "return await window.__ULO__.invoke('Mode_now', {});");
  EXPECT_EQ(unknown, json::parse(R"({"err":"command Mode_now not found"})"));
  auto granted = run_js(*main_, "return await window.__ULO__.invoke('mode_now', {});");
  EXPECT_EQ(granted, json::parse(R"({"ok":"ran mode_now"})"));
  std::lock_guard l(g_host->m);
  // One name for five calls: the three refused and the unknown one never reached the handler. The
  // reports made by run_js have their own branch and are not recorded.
  EXPECT_EQ(g_host->ran, std::vector<std::string>{"mode_now"});
}

TEST_F(HostWindow, LoopbackPageInPagesWindowGetsPagesCommandsOnly) {
  ulo_test::TestServer srv;
  srv.route("GET", "/connect",
            ulo_test::Reply::text(200, "<!doctype html><html><body>connect</body></html>", "text/html"));
  // An origin has no trailing slash, so any that url("") leaves are cut before it is compared.
  auto origin = srv.url("");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  setenv("TEST_PAGES_ORIGIN", origin.c_str(), 1);
  setenv("TOLVEX_SERVER", ("ws://" + origin.substr(7)).c_str(), 1);
  fw::WindowSpec spec;
  spec.label = "pages";
  spec.url = srv.url("/connect");
  spec.title = "Tolvex";
  // Taken before the window is built, so the wait below ends on this window's load and not on an
  // earlier one with the same label.
  int before = g_host->loads["pages"];
  auto w = g_host->app->build_window(spec);
  ASSERT_TRUE(w) << fmt::format("{:?}", w.error());
  ASSERT_TRUE(pump_until([&] { return g_host->loads["pages"] > before; }));
  {
    std::lock_guard l(g_host->m);
    g_host->ran.clear();
  }
  auto ok = run_js(*w.value(), "return await window.__ULO__.invoke('mics_get', {});");
  EXPECT_EQ(ok, json::parse(R"({"ok":"ran mics_get"})"));
  // The same page and origin as the call above, so the refusal depends on the command alone.
  auto refused = run_js(*w.value(), "return await window.__ULO__.invoke('mode_set', {mode: 'dictate'});");
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_NE(refused["err"].get<std::string>().find("mode_set"), std::string::npos);
  auto listen = run_js(*w.value(), "await window.__ULO__.listen('ulo:mics', () => {}); return 'ok';");
  EXPECT_EQ(listen, json::parse(R"({"ok":"ok"})"));
  {
    std::lock_guard l(g_host->m);
    EXPECT_EQ(g_host->ran, std::vector<std::string>{"mics_get"});
  }
  // A second window with the same label is refused; closing frees the label.
  EXPECT_FALSE(g_host->app->build_window(spec));
  ASSERT_TRUE(w.value()->close());
  // The label is free only once the application no longer finds the window, which may take some
  // turns of the loop.
  EXPECT_TRUE(pump_until([&] { return g_host->app->window("pages") == nullptr; }));
  // The environment belongs to the whole process, and later tests must not find this server's
  // origin in it.
  unsetenv("TEST_PAGES_ORIGIN");
  unsetenv("TOLVEX_SERVER");
}

TEST_F(HostWindow, DroppedFileReachesTheHookAndTheViewStays) {
  // The process id keeps runs that share the temp folder apart.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ulo-drop-{}", getpid());
  std::filesystem::create_directories(dir);
  auto file = dir / "note.txt";
  std::ofstream(file) << "dropped";
  auto before = main_->url();
  ASSERT_TRUE(before);
  main_->simulate_file_drop({file.string()});
  EXPECT_TRUE(pump_until([&] { return !g_host->dropped.empty(); }));
  {
    std::lock_guard l(g_host->m);
    // One drop must give exactly one path, unchanged. The list is not cleared first, so another
    // test that drops files would have to do so.
    EXPECT_EQ(g_host->dropped, std::vector<std::string>{file.string()});
  }
  // Give a navigation a chance to happen; none may.
  pump_until([] { return false; }, 300ms);
  // Web views commonly open a dropped file as a page, which would show as a changed address.
  EXPECT_EQ(main_->url().value(), before.value());
  std::filesystem::remove_all(dir);
}

TEST_F(HostWindow, WindowOperationsInPhysicalPixels) {
  auto mon = g_host->app->primary_monitor();
  ASSERT_TRUE(mon);
  ASSERT_TRUE(mon.value());
  // Written by the thread and read only after join, so it needs no lock.
  std::optional<fw::Monitor> cur;
  std::atomic<bool> done{false};
  std::thread t([&] {
    // From another thread: every operation hops to the main thread and waits there.
    auto* w = main_.get();
    (void)w->set_ignore_cursor_events(true);
    (void)w->set_size(mon.value()->width, mon.value()->height);
    (void)w->set_position(mon.value()->x, mon.value()->y);
    auto c = w->current_monitor();
    if (c) cur = c.value();
    done.store(true);
  });
  // The loop has to run while the thread works. A bare join here would deadlock, since each
  // operation waits for the main thread.
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->width, mon.value()->width);
  // The window manager applies a new size in its own time, so the size is polled and not read
  // once.
  EXPECT_TRUE(pump_until([&] { return main_->inner_size().value().width == mon.value()->width; }, 5s));
  EXPECT_GE(main_->scale_factor().value(), 1.0);
  EXPECT_TRUE(g_host->app->cursor_position());
}

// A framed window taller than the screen (the notes window on a small one) ends up within the work
// area of its monitor, its frame included: the window manager alone let the title bar push the
// page's bottom past the screen's edge.
TEST_F(HostWindow, FramedWindowIsKeptWithinTheWorkArea) {
  auto mon = g_host->app->primary_monitor();
  ASSERT_TRUE(mon && mon.value());
  fw::WindowSpec spec;
  spec.label = "tall";
  spec.title = "tall";
  spec.width = 560;
  // Monitor sizes are in physical pixels and the spec's in logical ones. A monitor 2160 high at
  // scale 2 gives 1080 + 100 = 1180, always 100 more than the screen holds.
  spec.height = static_cast<int>(mon.value()->height / mon.value()->scale) + 100;
  auto built = g_host->app->build_window(spec);
  ASSERT_TRUE(built) << fmt::format("{:?}", built.error());
  auto win = built.value();
  std::string seen;
  // Answers false until the window exists and is visible, so it can be polled from the moment the
  // window is built.
  auto within = [&] {
    auto id = win->native_id();
    GdkWindow* w = id && id.value() ? gdk_x11_window_lookup_for_display(gdk_display_get_default(), id.value()) : nullptr;
    if (!w || !gdk_window_is_visible(w)) return false;
    GdkRectangle f, a;
    // The frame extents include the title bar and borders, which the window's own size would leave
    // out.
    gdk_window_get_frame_extents(w, &f);
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), w), &a);
    // Keeps the last measurement for the failure message. An empty text there means the window
    // never became visible.
    seen = fmt::format("frame {}x{} at {},{} in the work area {}x{} at {},{}", f.width, f.height, f.x, f.y, a.width,
                       a.height, a.x, a.y);
    // All four edges count. A frame 1110 high at y 0 in a work area 1080 high fails on the last
    // one.
    return f.x >= a.x && f.y >= a.y && f.x + f.width <= a.x + a.width && f.y + f.height <= a.y + a.height;
  };
  // Calls the support function directly, because the predicate reads none of the host's records
  // and needs no lock.
  EXPECT_TRUE(ulo_test::pump_until(within, 10s)) << seen;
  (void)win->close();
}

}  // namespace
