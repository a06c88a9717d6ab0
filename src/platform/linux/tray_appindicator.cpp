// The tray icon: Ayatana AppIndicator (StatusNotifierItem with a dbusmenu), which falls back to a
// GtkStatusIcon by itself when no StatusNotifier host is there.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/tray.hpp"
#include "runtime/log.hpp"
#include "runtime/version.hpp"

namespace ulo::platform {

namespace {

// Puts the icon folder into the default icon theme's search path, once. The indicator's own
// status-icon fallback (when no tray host runs) looks for its icon folder in that list with a
// loop that reads past the list's end while the folder is not in it, and adds it only then: a
// stale read that crashed the address sanitizer's build at start. With the folder already in
// the list the loop stops at it, and the fallback icon finds the file by its name.
void add_icon_folder_to_theme(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  bool found = false;
  for (gint i = 0; i < n && !found; ++i) found = g_strcmp0(path[i], folder.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// Without a StatusNotifier host the indicator shows its GtkStatusIcon fallback, whose tray window
// GDK maps at once; GDK's map handler then thaws updates that were never frozen and prints a
// critical on every such start. It is harmless and out of our reach, so only that one text of
// GDK's is dropped; every other message of GDK goes on to GLib's default handler.
void drop_status_icon_thaw_critical() {
  static const bool once = [] {
    g_log_set_handler(
        "Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL),
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
          if (message && g_str_has_prefix(message, "gdk_window_thaw_toplevel_updates: assertion")) return;
          g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
    return true;
  }();
  (void)once;
}

class IndicatorTray final : public TrayIcon {
public:
  IndicatorTray(std::string id, std::function<void(const std::string&)> on_click)
      : id_(std::move(id)), on_click_(std::move(on_click)) {}
  ~IndicatorTray() override {
    if (menu_) g_object_unref(menu_);
    if (ind_) g_object_unref(ind_);
    std::error_code ec;
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
      std::filesystem::remove(dir_.parent_path(), ec);  // only when no other run's folder is left
    }
  }

  ulo::Result<void> init(const RgbaIcon& icon, const std::string& tooltip) {
    // The indicator takes icons by name from a folder: write the pixels there as a PNG. Under the
    // application's own name: without a runtime folder GLib answers the user's cache folder.
    const char* run = g_get_user_runtime_dir();
    dir_ = std::filesystem::path(run && *run ? run : g_get_tmp_dir()) / ulo::kIdentifier /
           ("tray-" + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return ulo::Error("making the tray icon folder: " + ec.message());
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4))
      return ulo::Error("the tray icon has no pixels");
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    std::string name = "ulo-" + id_;
    std::string file = (dir_ / (name + ".png")).string();
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string m = err ? err->message : "unknown";
      if (err) g_error_free(err);
      return ulo::Error("writing the tray icon: " + m);
    }
    add_icon_folder_to_theme(dir_.string());
    drop_status_icon_thaw_critical();
    ind_ =
        app_indicator_new_with_path(id_.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    if (!ind_) return ulo::Error("the tray icon could not be made");
    app_indicator_set_title(ind_, tooltip.c_str());
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  ulo::Result<void> set_menu(const std::vector<TrayMenuItem>& items) override {
    GtkMenu* menu = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu);
    building_ = true;
    fill(GTK_MENU_SHELL(menu), items);
    building_ = false;
    gtk_widget_show_all(GTK_WIDGET(menu));
    app_indicator_set_menu(ind_, menu);
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    return {};
  }
  void set_tooltip(const std::string& text) override { app_indicator_set_title(ind_, text.c_str()); }

private:
  void fill(GtkMenuShell* shell, const std::vector<TrayMenuItem>& items) {
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case TrayMenuItem::Kind::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case TrayMenuItem::Kind::Check:
          w = gtk_check_menu_item_new_with_label(it.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
          break;
        case TrayMenuItem::Kind::Submenu: {
          w = gtk_menu_item_new_with_label(it.text.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), it.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
          break;
        }
        case TrayMenuItem::Kind::Item:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(w, it.enabled);
      if (it.kind == TrayMenuItem::Kind::Item || it.kind == TrayMenuItem::Kind::Check) {
        g_object_set_data_full(G_OBJECT(w), "ulo-id", g_strdup(it.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(shell, w);
    }
  }
  static void on_activate(GtkMenuItem* item, gpointer self_p) {
    auto* self = static_cast<IndicatorTray*>(self_p);
    if (self->building_) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ulo-id"));
    if (id && self->on_click_) {
      try {
        self->on_click_(id);
      } catch (...) {
        ulo::log::error("ulo_lib", "tray item {} failed", id);
      }
    }
  }

  std::string id_;
  std::function<void(const std::string&)> on_click_;
  std::filesystem::path dir_;
  AppIndicator* ind_ = nullptr;
  GtkMenu* menu_ = nullptr;
  bool building_ = false;
};

}  // namespace

ulo::Result<std::unique_ptr<TrayIcon>> create_tray_icon(const std::string& id, const RgbaIcon& icon,
                                                        const std::string& tooltip,
                                                        const std::vector<TrayMenuItem>& menu,
                                                        std::function<void(const std::string& item_id)> on_click) {
  auto t = std::make_unique<IndicatorTray>(id, std::move(on_click));
  if (auto r = t->init(icon, tooltip); !r) return r.error();
  if (auto r = t->set_menu(menu); !r) return r.error();
  return std::unique_ptr<TrayIcon>(std::move(t));
}

}  // namespace ulo::platform
