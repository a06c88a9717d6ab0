// The GTK main loop, work posted to it, monitors and the pointer.
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/linux/gdk_monitor.hpp"
#include "runtime/log.hpp"

namespace ulo::platform {

namespace {
std::atomic<bool> g_ready{false};
std::thread::id g_main_id;
// A call that a thread waits for. Guarded by the queue's lock.
struct WaitedCall {
  enum class State { queued, running, done, dropped };
  const std::function<void()>* fn = nullptr;  // the caller's, alive while it waits
  State state = State::queued;
  std::exception_ptr ex;
  std::condition_variable cv;
};

// Work posted to the main thread. Never destroyed: a worker thread the runtime gave up on at the
// end may still post while the process exits.
struct MainQueue {
  std::mutex m;
  std::deque<std::function<void()>> q;
  bool scheduled = false;
  // The loop has returned: nothing runs what is queued any more, so no one may wait for it.
  bool ended = false;
  std::set<std::shared_ptr<WaitedCall>> waiting;  // queued, not yet running
};
MainQueue& main_queue() {
  static auto* q = new MainQueue();
  return *q;
}

gboolean drain(gpointer) {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      auto& mq = main_queue();
      std::lock_guard l(mq.m);
      if (mq.q.empty()) {
        mq.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      batch.swap(mq.q);
    }
    for (auto& f : batch) {
      try {
        f();
      } catch (const std::exception& e) {
        ulo::log::error("ulo_lib", "main-thread job failed: {}", e.what());
      } catch (...) {
        ulo::log::error("ulo_lib", "main-thread job failed");
      }
    }
  }
}
}  // namespace

ulo::Result<void> init_desktop() {
  if (g_ready.load()) return {};
  // The bridge and the page rely on X11 (input shapes, XGrabKey); Wayland is not a target yet.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return ulo::Error("no display: the desktop could not be opened");
  g_main_id = std::this_thread::get_id();
  g_ready.store(true);
  auto& mq = main_queue();
  std::lock_guard l(mq.m);
  if (!mq.q.empty() && !mq.scheduled) {
    mq.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
  return {};
}

bool desktop_ready() { return g_ready.load(); }

void run_desktop_loop() {
  {
    auto& mq = main_queue();
    std::lock_guard l(mq.m);
    mq.ended = false;
  }
  gtk_main();
  // The callers still waiting are told now; their calls stay queued but never run.
  auto& mq = main_queue();
  std::lock_guard l(mq.m);
  mq.ended = true;
  for (const auto& c : mq.waiting) {
    c->state = WaitedCall::State::dropped;
    c->cv.notify_all();
  }
  mq.waiting.clear();
}

void iterate_desktop_loop(bool may_block) { gtk_main_iteration_do(may_block ? TRUE : FALSE); }

void quit_desktop_loop() {
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

namespace {
std::mutex g_sig_m;
std::function<void(int)> g_on_signal;

gboolean on_signal(gpointer data) {
  const int sig = GPOINTER_TO_INT(data);
  std::function<void(int)> fn;
  {
    std::lock_guard l(g_sig_m);
    fn = g_on_signal;
  }
  if (fn) fn(sig);
  return G_SOURCE_CONTINUE;
}
}  // namespace

void on_stop_signals(std::function<void(int signal)> fn) {
  static const bool installed = [] {
    // GLib's handler only wakes the main context; the callback runs there like any other source.
    for (int sig : {SIGINT, SIGTERM}) g_unix_signal_add(sig, on_signal, GINT_TO_POINTER(sig));
    return true;
  }();
  (void)installed;
  std::lock_guard l(g_sig_m);
  g_on_signal = std::move(fn);
}

void post_to_main(std::function<void()> fn) {
  auto& mq = main_queue();
  std::lock_guard l(mq.m);
  mq.q.push_back(std::move(fn));
  if (!mq.scheduled && g_ready.load()) {
    mq.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

namespace {
// On the main loop: runs a waited call unless the loop's end has already let its caller go.
void run_waited(const std::shared_ptr<WaitedCall>& call) {
  auto& mq = main_queue();
  {
    std::lock_guard l(mq.m);
    if (call->state != WaitedCall::State::queued) return;
    call->state = WaitedCall::State::running;
    mq.waiting.erase(call);
  }
  try {
    (*call->fn)();
  } catch (...) {
    call->ex = std::current_exception();
  }
  std::lock_guard l(mq.m);
  call->state = WaitedCall::State::done;
  call->cv.notify_all();
}
}  // namespace

bool run_on_main_and_wait(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<WaitedCall>();
  call->fn = &fn;
  auto& mq = main_queue();
  std::unique_lock l(mq.m);
  if (mq.ended) return false;
  mq.waiting.insert(call);
  mq.q.push_back([call] { run_waited(call); });
  if (!mq.scheduled && g_ready.load()) {
    mq.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
  call->cv.wait(l, [&] { return call->state == WaitedCall::State::done || call->state == WaitedCall::State::dropped; });
  if (call->state == WaitedCall::State::dropped) return false;
  if (call->ex) std::rethrow_exception(call->ex);
  return true;
}

Monitor monitor_from_gdk(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.x = g.x * s;
  out.y = g.y * s;
  out.width = g.width * s;
  out.height = g.height * s;
  out.scale = s;
  return out;
}

bool on_main_thread() { return g_ready.load() && std::this_thread::get_id() == g_main_id; }

std::optional<Monitor> primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) return std::nullopt;
  return monitor_from_gdk(m);
}

ulo::Result<std::pair<double, double>> cursor_position() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return ulo::Error("no display");
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!p) return ulo::Error("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(p, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  return std::pair<double, double>(x * s, y * s);
}

}  // namespace ulo::platform
