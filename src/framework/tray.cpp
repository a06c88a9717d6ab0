// The application's tray icons.
#include "framework/application_impl.hpp"

namespace ulo::fw {

// Makes tray icons on the main thread and keeps them by id for lookup from other threads under
// `tray_m`. The caller waits for the work, which is why the lambda may capture locals by
// reference.
ulo::Result<std::shared_ptr<Tray>> Application::create_tray(
    const std::string& id, const RgbaIcon& icon, const std::string& tooltip, TrayMenu menu,
    std::function<void(Application&, const std::string&)> on_menu) {
  ulo::Result<std::shared_ptr<Tray>> out = ulo::Error("the tray icon was not made");
  std::weak_ptr<Application> weak = weak_from_this();
  auto ran = run_on_main_and_wait([&] {
    auto t = std::make_shared<TrayImpl>(id);
    // The menu callback outlives this call, so it holds the application weakly and copies
    // `on_menu`.
    auto native = platform::create_tray_icon(id, icon, tooltip, menu, [weak, on_menu](const std::string& item) {
      if (auto app = weak.lock(); app && on_menu) on_menu(*app, item);
    });
    if (!native) {
      out = native.error();
      return;
    }
    t->native = std::move(native.value());
    std::lock_guard l(impl_->tray_m);
    // Reusing an id replaces the earlier entry.
    impl_->trays[id] = t;
    out = std::shared_ptr<Tray>(t);
  });
  if (!ran) return ran.error();
  return out;
}

std::shared_ptr<Tray> Application::tray_by_id(const std::string& id) {
  std::lock_guard l(impl_->tray_m);
  auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

}  // namespace ulo::fw
