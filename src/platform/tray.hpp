#pragma once
// A tray icon with a menu (StatusNotifier through Ayatana AppIndicator; it falls back to an
// XEmbed status icon by itself when no host listens). Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace ulo::platform {

struct TrayMenuItem {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayMenuItem> children;  // Submenu only
};

struct RgbaIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

class TrayIcon {
public:
  virtual ~TrayIcon() = default;
  virtual ulo::Result<void> set_menu(const std::vector<TrayMenuItem>& menu) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

// `on_click` gets the id of the menu item chosen (on the main thread).
ulo::Result<std::unique_ptr<TrayIcon>> create_tray_icon(const std::string& id, const RgbaIcon& icon,
                                                        const std::string& tooltip,
                                                        const std::vector<TrayMenuItem>& menu,
                                                        std::function<void(const std::string& item_id)> on_click);

}  // namespace ulo::platform
