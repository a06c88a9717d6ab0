// The event queue: events from any thread are batched and delivered on the main thread, one
// script per window with the events it listens to.
#include "framework/application_impl.hpp"
#include "framework/bridge.hpp"

namespace ulo::fw {

void Application::emit(std::string_view event, std::string payload_json) {
  emitted_.fetch_add(1);
  bool schedule = false;
  {
    std::lock_guard l(impl_->q_m);
    impl_->queue.emplace_back(std::string(event), std::move(payload_json));
    if (!impl_->drain_scheduled) {
      impl_->drain_scheduled = schedule = true;
    }
  }
  if (!schedule) return;
  std::weak_ptr<Application> weak = weak_from_this();
  platform::post_to_main([weak] {
    auto app = weak.lock();
    if (!app) return;
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard l(app->impl_->q_m);
      batch.swap(app->impl_->queue);
      app->impl_->drain_scheduled = false;
    }
    std::vector<std::shared_ptr<WindowImpl>> wins;
    {
      std::lock_guard l(app->impl_->win_m);
      for (auto& [k, w] : app->impl_->windows) wins.push_back(w);
    }
    for (auto& w : wins) {
      if (w->closed.load() || !w->native || w->listeners.empty()) continue;
      std::string script;
      for (auto& [ev, payload] : batch)
        if (w->listeners.count(ev)) script += emit_statement(ev, payload);
      if (!script.empty()) w->native->eval(script);
    }
  });
}

}  // namespace ulo::fw
