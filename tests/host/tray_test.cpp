// The tray menu over D-Bus: a small fake StatusNotifierWatcher takes the icon's registration;
// the test reads the menu (com.canonical.dbusmenu.GetLayout), clicks an item (Event), and
// rebuilds the menu from another thread while the main loop runs.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "framework/application.hpp"
#include "platform/desktop.hpp"
#include "session/processes.hpp"
#include "support/desktop_pump.hpp"

namespace fw = ulo::fw;
using namespace std::chrono_literals;

namespace {

using ulo_test::pump_until;

const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

std::mutex g_m;
std::string g_item_service, g_item_path;

// Whether the bus connection `sender` belongs to this process: other programs on the same session
// bus (a whole program started by another test at the same time) register their items here too.
bool ours(GDBusConnection* bus, const gchar* sender) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixProcessID", g_variant_new("(s)", sender),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return pid == static_cast<guint32>(::getpid());
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && ours(bus, sender)) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    std::lock_guard l(g_m);
    g_item_service = sender;
    g_item_path = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
  if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}


// Labels and ids of the top-level items of a dbusmenu layout.
std::vector<std::pair<int, std::string>> read_menu(GDBusConnection* bus, const std::string& service,
                                                   const std::string& path) {
  std::vector<std::pair<int, std::string>> out;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return out;
  }
  guint rev = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    std::string text;
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    out.emplace_back(id, text);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

TEST(HostTray, MenuReadAndClickedOverDbusAndRebuiltFromAnotherThread) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no display or bus";
  fw::Context c;
  auto app = fw::Application::create(std::move(c));
  ASSERT_TRUE(app->start());
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(bus);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vt = {on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vt, nullptr, nullptr, nullptr);
  std::atomic<bool> owned{false};
  guint own = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection*, const gchar*, gpointer d) { static_cast<std::atomic<bool>*>(d)->store(true); }, nullptr,
      &owned, nullptr);
  ASSERT_TRUE(pump_until([&] { return owned.load(); }));

  fw::RgbaIcon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
  fw::TrayMenuItem a, q;
  a.id = "signin";
  a.text = "Sign in";
  q.id = "quit";
  q.text = "Quit";
  std::mutex cm;
  std::vector<std::string> clicks;
  auto tray = app->create_tray("ulo-test", icon, "Tolvex", {a, q}, [&](fw::Application&, const std::string& id) {
    std::lock_guard l(cm);
    clicks.push_back(id);
  });
  ASSERT_TRUE(tray);
  ASSERT_TRUE(pump_until([] {
    std::lock_guard l(g_m);
    return !g_item_service.empty();
  }));
  std::string service, item;
  {
    std::lock_guard l(g_m);
    service = g_item_service;
    item = g_item_path;
  }
  // The item's menu object.
  std::string menu_path;
  std::atomic<bool> done{false};
  std::vector<std::pair<int, std::string>> first, second;
  std::thread client([&] {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), item.c_str(), "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (r) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      menu_path = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      g_variant_unref(r);
    }
    for (int i = 0; i < 100 && first.size() < 2; ++i) {
      first = read_menu(bus, service, menu_path);
      if (first.size() < 2) std::this_thread::sleep_for(50ms);
    }
    if (first.size() == 2) {
      g_dbus_connection_call_sync(bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", first[1].first, "clicked", g_variant_new_int32(0), 0u),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    // A rebuild from this thread while the main loop runs: it must neither deadlock nor fail.
    fw::TrayMenuItem b;
    b.id = "signout";
    b.text = "Sign out";
    auto set = tray.value()->set_menu({b, q});
    for (int i = 0; i < 100 && set; ++i) {
      second = read_menu(bus, service, menu_path);
      if (!second.empty() && second[0].second == "Sign out") break;
      std::this_thread::sleep_for(50ms);
    }
    done.store(true);
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }, 60s));
  client.join();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].second, "Sign in");
  EXPECT_EQ(first[1].second, "Quit");
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard l(cm);
    return !clicks.empty();
  }));
  {
    std::lock_guard l(cm);
    EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
  }
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].second, "Sign out");
  g_bus_unown_name(own);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

// With no tray host the indicator falls back to a status icon of its own, which looks for the
// icon's folder in the default icon theme: its search reads past the end of the theme's path
// list while the folder is not in it yet (the address sanitizer's build crashed there at start),
// so the folder must be there before the fallback looks, and the icon found by its name.
TEST(HostTray, WithoutATrayHostTheFallbackFindsTheIconFolderInTheTheme) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (!ulo_test::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  // A bus of this process's own, on which no tray host (nor another test's fake one) runs.
  pid_t bus_pid = -1;
  auto address = ulo_test::spawn_for_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_pid);
  struct StopBus {
    pid_t& pid;
    ~StopBus() { ulo_test::stop(pid); }
  } stop_bus{bus_pid};
  ASSERT_FALSE(address.empty()) << "no private session bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  fw::Context c;
  auto app = fw::Application::create(std::move(c));
  ASSERT_TRUE(app->start());
  fw::RgbaIcon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
  fw::TrayMenuItem q;
  q.id = "quit";
  q.text = "Quit";
  auto tray = app->create_tray("fallback", icon, "Tolvex", {q}, [](fw::Application&, const std::string&) {});
  ASSERT_TRUE(tray) << tray.error().message();

  const char* run = g_get_user_runtime_dir();
  const std::string folder =
      std::string(run && *run ? run : g_get_tmp_dir()) + "/app.tolvex.ulo/tray-" + std::to_string(::getpid());
  auto in_search_path = [&] {
    gchar** path = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
    bool found = false;
    for (gint i = 0; i < n; ++i) found = found || g_strcmp0(path[i], folder.c_str()) == 0;
    g_strfreev(path);
    return found;
  };
  EXPECT_TRUE(in_search_path()) << "before the fallback's first look";
  // The fallback comes 100 ms after the library finds no host; the program goes on past it.
  pump_until([] { return false; }, 1500ms);
  EXPECT_TRUE(in_search_path());
  GtkIconInfo* found = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), "ulo-fallback", 16, GtkIconLookupFlags{});
  EXPECT_NE(found, nullptr) << "the fallback icon finds the file by its name";
  if (found) g_object_unref(found);
}

}  // namespace
