#pragma once
// An application handle whose shortcut service is a set: keys "another program" holds are
// refused, the rest are registered until let go.
#include <mutex>
#include <set>
#include <string>

#include "hotkeys/key.hpp"
#include "support/fake_app.hpp"

namespace ulo_test {

class KeysApp : public FakeApp {
public:
  using FakeApp::FakeApp;

  // Any key text; kept in the text form ("alt+KeyD").
  static std::string norm(const std::string& text) {
    auto k = ulo_lib::hotkeys::parse_key_text(text);
    return k ? ulo_lib::hotkeys::key_text_form(*k) : "?" + text;
  }
  void hold_elsewhere(const std::string& text) {
    std::lock_guard l(km_);
    held_.insert(norm(text));
  }
  std::set<std::string> registered() const {
    std::lock_guard l(km_);
    return registered_;
  }
  ulo::Result<void> register_shortcut(const std::string& key) override {
    (void)FakeApp::register_shortcut(key);
    std::lock_guard l(km_);
    auto k = norm(key);
    if (held_.count(k)) return ulo::Error("the key is held by another program");
    if (!registered_.insert(k).second) return ulo::Error("already registered");
    return {};
  }
  ulo::Result<void> unregister_shortcut(const std::string& key) override {
    (void)FakeApp::unregister_shortcut(key);
    std::lock_guard l(km_);
    if (!registered_.erase(norm(key))) return ulo::Error("not registered");
    return {};
  }

private:
  mutable std::mutex km_;
  std::set<std::string> held_;
  std::set<std::string> registered_;
};

}  // namespace ulo_test
