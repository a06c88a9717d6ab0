/*
 * Stands in for the application in tests: calls made by the code under test are written to lists
 * and counters, which the test reads as copies or waits on. One mutex guards the records, the
 * injected faults and the open hook, and a condition variable wakes waiters after an event, a
 * capture or a restart. Faults are checked before anything is recorded, so a call that throws
 * leaves no trace.
 */
#pragma once
// A recording application handle for tests: events, analytics, opened addresses, shortcuts.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/app.hpp"

namespace ulo_test {

class FakeApp : public ulo_lib::AppHandle {
public:
  struct Event {
    std::string name;
    std::string payload;
  };
  explicit FakeApp(ulo_lib::AppState* state = nullptr, std::optional<std::filesystem::path> dir = std::nullopt)
      : state_(state), dir_(std::move(dir)) {}

  void set_state(ulo_lib::AppState* s) { state_ = s; }
  // The state must have been given, through the constructor or set_state, before anything calls
  // this.
  ulo_lib::AppState& state() override { return *state_; }

  void emit(std::string_view event, std::string payload) override {
    // Comes before the lock because fault takes the same non-recursive mutex; calling it with the
    // lock held would deadlock.
    fault("emit:" + std::string(event));
    std::lock_guard l(m_);
    events_.push_back({std::string(event), std::move(payload)});
    cv_.notify_all();
  }
  std::optional<std::filesystem::path> app_dir() override { return dir_; }
  ulo::rt::JoinHandle<bool> capture(std::string event, nlohmann::json props) override {
    fault("capture:" + event);
    {
      std::lock_guard l(m_);
      captured_.push_back({std::move(event), props.dump()});
      cv_.notify_all();
    }
    // The answer comes from a spawned task that yields true, so the caller gets a real handle to
    // wait on.
    return ulo::rt::spawn([]() -> ulo::rt::Task<bool> { co_return true; });
  }
  ulo::Result<void> open_url(const std::string& url) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(m_);
      opened_.push_back(url);
      // Copied under the lock and called after it is released, so the hook may use this object,
      // for example to read opened().
      hook = on_open_;
    }
    if (hook) hook(url);
    return {};
  }
  void set_focusable(bool on) override {
    fault("set_focusable");
    std::lock_guard l(m_);
    focusable_.push_back(on);
  }
  bool refresh_tray_menu() override {
    std::lock_guard l(m_);
    ++tray_refreshes_;
    return true;
  }
  ulo::Result<void> register_shortcut(const std::string& key) override {
    fault("register_shortcut");
    std::lock_guard l(m_);
    // Registering and unregistering share one list, marked "+" and "-", so a test can check their
    // relative order, as in "+F8", "-F8".
    shortcuts_.push_back("+" + key);
    return {};
  }
  ulo::Result<void> unregister_shortcut(const std::string& key) override {
    std::lock_guard l(m_);
    shortcuts_.push_back("-" + key);
    return {};
  }
  void restart() override {
    fault("restart");
    std::lock_guard l(m_);
    ++restarts_;
    cv_.notify_all();
  }

  // Makes a call throw from now on: "emit:{event}", "capture:{event}", "set_focusable",
  // "register_shortcut", "restart". `heal` ends it.
  void fail_on(std::string what) {
    std::lock_guard l(m_);
    // A set holds the names, so arming the same fault twice still takes a single heal to end it.
    faults_.insert(std::move(what));
  }
  void heal(const std::string& what) {
    std::lock_guard l(m_);
    faults_.erase(what);
  }

  // Called (outside the lock) whenever an address is opened, e.g. a scripted browser.
  void on_open(std::function<void(const std::string&)> f) {
    std::lock_guard l(m_);
    on_open_ = std::move(f);
  }

  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard l(m_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<Event> captured() const {
    std::lock_guard l(m_);
    return captured_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(m_);
    return opened_;
  }
  std::vector<bool> focusable_calls() const {
    std::lock_guard l(m_);
    return focusable_;
  }
  std::vector<std::string> shortcuts() const {
    std::lock_guard l(m_);
    return shortcuts_;
  }
  int restarts() const {
    std::lock_guard l(m_);
    return restarts_;
  }
  int tray_refreshes() const {
    std::lock_guard l(m_);
    return tray_refreshes_;
  }
  // Waits until an event with that name (and payload, when given) was emitted.
  bool wait_event(std::string_view name, std::optional<std::string> payload = std::nullopt,
                  int timeout_ms = 5000) const {
    std::unique_lock l(m_);
    // The records are examined before the first sleep, so an event emitted before this call counts
    // too. False means the time ran out.
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& e : events_)
        if (e.name == name && (!payload || e.payload == *payload)) return true;
      return false;
    });
  }
  // Waits until `n` events with that name and payload were emitted.
  bool wait_event_count(std::string_view name, std::string_view payload, std::size_t n, int timeout_ms = 5000) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      std::size_t seen = 0;
      // Each comparison adds 0 or 1. The count covers everything since construction or the last
      // clear, and more than n matches also satisfy the wait.
      for (auto& e : events_) seen += e.name == name && e.payload == payload;
      return seen >= n;
    });
  }
  // Waits until the program asked for a restart.
  bool wait_restart(int timeout_ms = 5000) const {
    std::unique_lock l(m_);
    // The counter is not reset by clear, so after one restart every later wait succeeds at once.
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return restarts_ > 0; });
  }
  bool wait_capture(std::string_view name, int timeout_ms = 5000) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& e : captured_)
        if (e.name == name) return true;
      return false;
    });
  }
  // Empties only the recorded lists. The restart and tray counters, the armed faults and the open
  // hook stay as they are.
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
    captured_.clear();
    opened_.clear();
    focusable_.clear();
    shortcuts_.clear();
  }

private:
  void fault(const std::string& what) const {
    std::lock_guard l(m_);
    if (faults_.count(what)) throw std::runtime_error("fault injected in " + what);
  }

  // Not owned: the state has to outlive every use made through this handle.
  ulo_lib::AppState* state_;
  std::optional<std::filesystem::path> dir_;
  // Mutable so that the const readers and waits can lock it.
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Event> captured_;
  std::vector<std::string> opened_;
  std::vector<bool> focusable_;
  std::vector<std::string> shortcuts_;
  std::function<void(const std::string&)> on_open_;
  std::set<std::string> faults_;
  int restarts_ = 0;
  int tray_refreshes_ = 0;
};

}  // namespace ulo_test
