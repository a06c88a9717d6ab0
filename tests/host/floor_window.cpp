// The floor of the round window's idle cost: a bare WebKitGTK window set up as the program sets up
// its round window (transparent, undecorated, above the others, the primary monitor's size, no
// accelerated compositing, the same context and view settings) whose page only draws one 60 px
// conic-gradient disc every 16 ms. Nothing of the program runs in it, so what the program costs
// above this is its own. Prints "floor window made at <ms>" once its window is shown and "floor
// drawn at <ms>" once the page is up (at its load event; wall-clock ms since the epoch, for
// timing its start-up); ends on SIGTERM or SIGINT.
// Not a test: scripts/measure and the end-to-end measuring run start it beside the program.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include "platform/linux/web_context_gtk.hpp"

#include <cstdio>

namespace {

// The disc sits where the real page draws the ulo at rest (bottom centre of an 800x260 canvas),
// and only its own square is cleared and drawn again, as the real page paints only what changed.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; overflow: hidden; }
canvas { position: fixed; left: 50%; bottom: 0; transform: translateX(-50%); }
</style></head><body><canvas id="c" width="800" height="260"></canvas><script>
const c = document.getElementById('c');
const ctx = c.getContext('2d');
const x = 400, y = 200, r = 30;
let a = 0;
function frame() {
  a += 0.05;
  ctx.clearRect(x - r - 2, y - r - 2, 2 * r + 4, 2 * r + 4);
  const g = ctx.createConicGradient(a, x, y);
  g.addColorStop(0, 'rgb(143,240,216)');
  g.addColorStop(0.33, 'rgb(70,200,235)');
  g.addColorStop(0.66, 'rgb(60,150,235)');
  g.addColorStop(1, 'rgb(143,240,216)');
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.fill();
  setTimeout(frame, 16);
}
frame();
</script></body></html>)";

void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  std::printf("floor drawn at %lld\n", static_cast<long long>(g_get_real_time() / 1000));
  std::fflush(stdout);
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);

  WebKitWebContext* ctx = ulo::platform::new_web_context();

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win, "floor");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
  if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(win), v);
  gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  // The round window covers the primary monitor (or the first one).
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) m = gdk_display_get_monitor(display, 0);
  GdkRectangle geo{0, 0, 560, 300};
  if (m) gdk_monitor_get_geometry(m, &geo);
  gtk_window_set_default_size(win, geo.width, geo.height);
  gtk_window_move(win, geo.x, geo.y);

  WebKitWebsitePolicies* pol = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "website-policies", pol,
                                            "web-context", ctx, nullptr));
  g_object_unref(pol);
  WebKitSettings* st = webkit_web_view_get_settings(view);
  webkit_settings_set_media_playback_requires_user_gesture(st, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(GTK_WIDGET(win));
  // Clicks pass through, as they do through the round window away from the ulo.
  if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win))) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(w, none, 0, 0);
    cairo_region_destroy(none);
  }
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show(GTK_WIDGET(win));
  std::printf("floor window made at %lld\n", static_cast<long long>(g_get_real_time() / 1000));
  std::fflush(stdout);
  gtk_main();
  gtk_widget_destroy(GTK_WIDGET(win));
  g_object_unref(ucm);
  g_object_unref(ctx);
  return 0;
}
