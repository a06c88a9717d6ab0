// Windows with a WebKitGTK view: the page scheme, the message channel with replies, navigation
// decisions, file drops, input shapes and the window operations.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/box_shadow.hpp"
#include "platform/graphics.hpp"
#include "platform/linux/gdk_monitor.hpp"
#include "platform/linux/web_context_gtk.hpp"
#include "platform/store_refresh.hpp"
#include "platform/webview.hpp"
#include "runtime/log.hpp"

namespace ulo::platform {

namespace {

constexpr const char* kLog = "ulo_lib";

struct SchemeEntry {
  std::string scheme;
  std::function<SchemeResponse(const std::string&)> handler;
};
std::vector<SchemeEntry>& schemes() {
  static std::vector<SchemeEntry> s;
  return s;
}
bool g_context_ready = false;
WebKitWebContext* g_context = nullptr;

void serve_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  const char* p = webkit_uri_scheme_request_get_path(req);
  SchemeResponse r;
  try {
    r = entry->handler(p ? p : "/");
  } catch (...) {
    r.status = 500;
  }
  if (r.status == 404 || (r.status != 200 && r.body.empty())) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", p ? p : "/");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Content-Type", r.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void prepare_context() {
  if (g_context_ready) return;
  g_context_ready = true;
  // Kept for the program's life, as the default context would be.
  g_context = new_web_context();
  // The context has opened this process's EGL display (none on the software path); the web
  // processes it starts from now on need the vendors back.
  release_egl_vendors();
  WebKitWebContext* ctx = g_context;
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (auto& e : schemes()) {
    webkit_web_context_register_uri_scheme(ctx, e.scheme.c_str(), serve_scheme, &e, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, e.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, e.scheme.c_str());
  }
}

// The reply of one page message; answered on the main thread.
class GtkReply final : public MessageReply {
public:
  GtkReply(WebKitScriptMessageReply* r, JSCContext* c, std::string fallback)
      : reply_(webkit_script_message_reply_ref(r)),
        ctx_(JSC_CONTEXT(g_object_ref(c))),
        fallback_(std::move(fallback)) {}
  ~GtkReply() override {
    if (reply_) send(fallback_);
  }
  void send(std::string text) override {
    WebKitScriptMessageReply* r = std::exchange(reply_, nullptr);
    JSCContext* c = std::exchange(ctx_, nullptr);
    if (!r) return;
    auto f = [r, c, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) f();
    else post_to_main(std::move(f));
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::string fallback_;
};

// One box's shadows as the window paints them: the box, and its picture (kept while the box
// keeps its size and look, wherever it moves).
struct ShownShadow {
  BoxShadow box;
  int width = 0, height = 0;  // the box's pixels the picture was painted for
  ShadowPicture picture;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{nullptr, cairo_surface_destroy};

  bool same_look(const BoxShadow& b, const PaintRect& at) const {
    return surface && width == at.width && height == at.height && box.radius == b.radius && box.layers == b.layers;
  }
};

class GtkWebWindow final : public WebWindow {
public:
  GtkWebWindow(const WebWindowOptions& o, WebWindowCallbacks cb)
      : cb_(std::move(cb)), drag_drop_(o.drag_drop), paints_shadows_(o.transparent && !o.accelerated) {
    prepare_context();
    make_view(o);
    connect_view_signals(o);
    // The page is asked for before the window is made: the web and network processes take the
    // longest part of the start to launch, and the window's making needs none of them.
    webkit_web_view_load_uri(view_, o.url.c_str());
    make_toplevel(o);
    connect_window_signals();
    gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(GTK_WIDGET(win_));
    if (o.visible) gtk_widget_show(GTK_WIDGET(win_));
  }

  ~GtkWebWindow() override {
    stop_refresh_timers();
    // The view dies with its window: disconnect it only while it lives.
    if (win_ && !destroyed_) {
      if (view_) g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(win_, this);
      gtk_widget_destroy(GTK_WIDGET(win_));
    }
    if (ucm_) {
      g_signal_handlers_disconnect_by_data(ucm_, this);
      g_object_unref(ucm_);
    }
    if (win_) g_object_unref(win_);
  }

  void show() override { gtk_widget_show(GTK_WIDGET(win_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(win_)); }
  void present() override { gtk_window_present(win_); }
  void unminimize() override { gtk_window_deiconify(win_); }
  void set_always_on_top(bool on) override {
    gtk_window_set_keep_above(win_, on);
    // Leaving the layer above, a window goes back among the others where the window manager
    // puts it (openbox: under the window it took to have the focus, at the bottom at times). One
    // that was just brought to the front is brought up again.
    if (!on && std::exchange(fronted_, false)) bring_to_front();
  }
  void set_focusable(bool on) override { gtk_window_set_accept_focus(win_, on); }
  void focus() override {
    bring_to_front();
    fronted_ = true;
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  // Focus and the top of the stack. A request with no time (or an old one) is one the window
  // manager may take for focus stealing: openbox then focuses the window but leaves it behind the
  // one in front. The X server's time now is newer than anything the user did.
  void bring_to_front() {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_));
    const bool x11 = w && GDK_IS_X11_WINDOW(w);
    guint32 now = x11 ? gdk_x11_get_server_time(w) : GDK_CURRENT_TIME;
    if (x11) gdk_x11_window_set_user_time(w, now);
    gtk_window_present_with_time(win_, now);
    if (w) {
      gdk_window_raise(w);
      gdk_window_focus(w, now);
    }
  }
  void set_input_shape(const InputShape& shape) override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_));
    if (!w) return;
    if (shape.everything) {
      gdk_window_input_shape_combine_region(w, nullptr, 0, 0);
      return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const auto& r : shape.rects) {
      if (r.width <= 0 || r.height <= 0) continue;
      cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
      cairo_region_union_rectangle(region, &c);
    }
    for (const auto& c : shape.circles) {
      if (!(c.r > 0)) continue;
      // One span per pixel row, slightly generous so the edge is never missed.
      int top = static_cast<int>(std::floor(c.cy - c.r)), bottom = static_cast<int>(std::ceil(c.cy + c.r));
      for (int y = top; y < bottom; ++y) {
        double dy = (y + 0.5) - c.cy;
        double h = c.r * c.r - dy * dy;
        if (h <= 0) continue;
        double half = std::sqrt(h);
        cairo_rectangle_int_t span{static_cast<int>(std::floor(c.cx - half)), y,
                                   static_cast<int>(std::ceil(2 * half)) + 1, 1};
        cairo_region_union_rectangle(region, &span);
      }
    }
    gdk_window_input_shape_combine_region(w, region, 0, 0);
    cairo_region_destroy(region);
  }
  void set_figure(const std::optional<PaintRect>& area) override { store_.set_figure(area); }
  bool set_box_shadows(const std::vector<BoxShadow>& boxes) override {
    if (!paints_shadows_) return false;
    if (destroyed_) {
      shadows_.clear();
      return true;
    }
    const int vh = view_height();
    std::vector<ShownShadow> next(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      ShownShadow& s = next[i];
      s.box = boxes[i];
      const PaintRect at = box_pixels(s.box, vh);
      // A box that only moved (or another of the same size and look) keeps its picture.
      for (auto& old : shadows_)
        if (old.same_look(s.box, at)) {
          s.width = old.width;
          s.height = old.height;
          s.picture = std::move(old.picture);
          s.surface = std::move(old.surface);
          break;
        }
      if (!s.surface) {
        s.width = at.width;
        s.height = at.height;
        s.picture = paint_box_shadow(at.width, at.height, s.box.radius, s.box.layers);
        if (!s.picture.pixels.empty()) {
          auto* data = reinterpret_cast<unsigned char*>(s.picture.pixels.data());
          s.surface.reset(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, s.picture.width,
                                                              s.picture.height, s.picture.width * 4));
        }
      }
    }
    // Only what changed is painted again: where a shadow was, and where it is now.
    for (std::size_t i = 0; i < std::max(shadows_.size(), next.size()); ++i) {
      const BoxShadow* was = i < shadows_.size() ? &shadows_[i].box : nullptr;
      const BoxShadow* now = i < next.size() ? &next[i].box : nullptr;
      if (was && now && *was == *now) continue;
      if (was) queue_view_draw(shadow_bounds(*was, vh));
      if (now) queue_view_draw(shadow_bounds(*now, vh));
    }
    shadows_ = std::move(next);
    return true;
  }
  void set_title(const std::string& t) override { gtk_window_set_title(win_, t.c_str()); }
  int scale() { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win_))); }
  void set_position(int x, int y) override { gtk_window_move(win_, x / scale(), y / scale()); }
  void set_size(int width, int height) override {
    int s = scale();
    gtk_window_resize(win_, std::max(1, width / s), std::max(1, height / s));
  }
  std::uint64_t native_id() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_));
    if (!w || !GDK_IS_X11_WINDOW(w)) return 0;
    return static_cast<std::uint64_t>(GDK_WINDOW_XID(w));
  }
  std::pair<int, int> outer_position() override {
    int x = 0, y = 0;
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(w, &r);
      x = r.x;
      y = r.y;
    } else {
      gtk_window_get_position(win_, &x, &y);
    }
    return {x * scale(), y * scale()};
  }
  std::pair<int, int> inner_size() override {
    int w = 0, h = 0;
    gtk_window_get_size(win_, &w, &h);
    return {w * scale(), h * scale()};
  }
  double scale_factor() override { return scale(); }
  std::optional<Monitor> current_monitor() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_));
    if (!w) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(w), w);
    if (!m) return std::nullopt;
    return monitor_from_gdk(m);
  }
  bool visible() override { return gtk_widget_get_visible(GTK_WIDGET(win_)); }
  bool focused() override { return gtk_window_has_toplevel_focus(win_); }
  std::string url() override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void eval(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void close() override {
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(win_));
  }
  void deliver_file_drop(std::vector<std::string> paths, int x, int y) override {
    if (drag_drop_ && cb_.file_drop) cb_.file_drop(std::move(paths), x, y);
  }

private:
  // The top-level window as `plan_toplevel` has it start (the work area is only asked for when it
  // matters: a framed window).
  void make_toplevel(const WebWindowOptions& o) {
    win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(win_);
    gtk_window_set_title(win_, o.title.c_str());
    const ToplevelPlan plan = plan_toplevel(o, o.decorations ? start_work_area(o) : std::nullopt);
    gtk_window_set_default_size(win_, plan.width, plan.height);
    if (plan.fit_on_first_map) first_map_ = g_signal_connect(win_, "map-event", G_CALLBACK(on_first_map), this);
    gtk_window_set_resizable(win_, plan.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(win_, o.decorations);
    gtk_window_set_keep_above(win_, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(win_, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(win_, o.skip_taskbar);
    gtk_window_set_accept_focus(win_, o.focusable);
    gtk_window_set_focus_on_map(win_, plan.focus_on_map);
    if (plan.move_to) gtk_window_move(win_, plan.move_to->first, plan.move_to->second);
    if (o.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_));
      if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(win_), v);
      gtk_widget_set_app_paintable(GTK_WIDGET(win_), TRUE);
    }
  }
  // The web view with its page script and message channel, in the program's web context.
  void make_view(const WebWindowOptions& o) {
    ucm_ = webkit_user_content_manager_new();
    if (!o.init_script.empty()) {
      WebKitUserScript* s = webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm_, s);
      webkit_user_script_unref(s);
    }
    // Where the window paints the boxes' shadows under the page, the page knows it from its start
    // and leaves its own out.
    if (paints_shadows_) {
      WebKitUserScript* s =
          webkit_user_script_new("window.__ULO_SHELL_SHADOWS__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm_, s);
      webkit_user_script_unref(s);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "ulo", nullptr);
    g_signal_connect(ucm_, "script-message-with-reply-received::ulo", G_CALLBACK(on_message), this);

    WebKitWebsitePolicies* pol = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm_, "website-policies", pol,
                                         "web-context", g_context, nullptr));
    g_object_unref(pol);
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    webkit_settings_set_media_playback_requires_user_gesture(st, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
    // Accelerated compositing recomposes the whole window for every frame, on a machine without a
    // graphics card through a software GL: for a small animation over a full-screen window that
    // costs far more than painting just the changed rectangles.
    if (!o.accelerated) webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (o.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
  }
  void connect_view_signals(const WebWindowOptions& o) {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
    // Drags that carry files are the window's own (the view would fetch their data while the
    // pointer merely passes, and navigate to the file on a drop); every other drag is the view's.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crash), this);
    // Without compositing, WebKit (2.50) lays each repainted rectangle of a transparent page over
    // what its backing store held instead of replacing it: removed boxes stay and shadows darken
    // (the boxes' shadows are painted under the view instead: paint_shadows).
    // A new view size makes it start a fresh store, so a moment after the page repaints part of
    // itself the view changes between the window's height and one row more (on_view_drawn).
    if (o.transparent && !o.accelerated) {
      g_signal_connect_after(view_, "draw", G_CALLBACK(on_view_drawn), this);
      g_signal_connect(view_, "size-allocate", G_CALLBACK(on_view_sized), this);
    }
  }
  void connect_window_signals() {
    g_signal_connect(win_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(win_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(win_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  }

  static void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    std::string body;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      body = s ? s : "";
      g_free(s);
    } else {
      char* s = jsc_value_to_json(value, 0);
      body = s ? s : "";
      g_free(s);
    }
    auto r =
        std::make_unique<GtkReply>(reply, jsc_value_get_context(value), R"({"err":"the message was not answered"})");
    if (self->cb_.message) self->cb_.message(std::move(body), self->url(), std::move(r));
  }
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* req = webkit_navigation_action_get_request(a);
    std::string uri = req ? webkit_uri_request_get_uri(req) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      if (self->cb_.new_window_requested) self->cb_.new_window_requested(uri);
      return TRUE;
    }
    // The hook logs what it refuses: the address itself may carry secrets in its path or query.
    if (self->cb_.decide_navigation && !self->cb_.decide_navigation(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load(WebKitWebView* v, WebKitLoadEvent ev, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    const char* u = webkit_web_view_get_uri(v);
    std::string url = u ? u : "";
    // A new page has drawn no box yet.
    if (ev == WEBKIT_LOAD_COMMITTED) (void)self->set_box_shadows({});
    if (ev == WEBKIT_LOAD_COMMITTED && self->cb_.page_committed) self->cb_.page_committed(url);
    if (ev == WEBKIT_LOAD_FINISHED) self->store_.loaded();
    if (ev == WEBKIT_LOAD_FINISHED && self->cb_.page_loaded) self->cb_.page_loaded(url);
  }
  static bool offers_files(GdkDragContext* ctx) {
    GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uris) return true;
    return false;
  }
  // Over the window a file drag is offered a copy; nothing is fetched until the drop.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (!self->drag_drop_ || !offers_files(ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }
  static void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (self->drag_drop_ && offers_files(ctx)) g_signal_stop_emission_by_name(w, "drag-leave");
  }
  // The drop itself: only now is the list of files asked for.
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (!self->drag_drop_ || !offers_files(ctx)) return FALSE;
    self->dropping_ = ctx;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }
  static void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint, guint time,
                           gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (ctx != self->dropping_) return;  // not a drop of ours: the view's
    self->dropping_ = nullptr;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
    std::vector<std::string> paths;
    for (gchar** u = uris; u && *u; ++u) {
      if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(f);
        g_free(f);
      }
    }
    g_strfreev(uris);
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    if (!paths.empty()) self->deliver_file_drop(std::move(paths), x, y);
  }
  static gboolean on_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    ulo::log::error(kLog, "the web view's process ended ({})", static_cast<int>(reason));
    return FALSE;
  }
  // The rules are StoreRefresh's; the window reads what was drawn and the sizes, keeps the timers
  // and changes the view's size.
  static gboolean on_view_drawn(GtkWidget* w, cairo_t* cr, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    self->paint_shadows(cr);
    GdkRectangle clip;
    std::optional<PaintRect> drawn;
    bool whole = false;
    if (gdk_cairo_get_clip_rectangle(cr, &clip)) {
      // The view may reach a row below the window: what shows is the window's part of it.
      GtkWidget* top = GTK_WIDGET(self->win_);
      whole = clip.x <= 0 && clip.y <= 0 &&
              clip.width >= std::min(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_width(top)) &&
              clip.height >= std::min(gtk_widget_get_allocated_height(w), gtk_widget_get_allocated_height(top));
      drawn = PaintRect{clip.x, clip.y, clip.width, clip.height};
    }
    self->apply(self->store_.drawn(drawn, whole, g_get_monotonic_time()));
    return FALSE;
  }
  // The boxes' shadows go under what the view has just drawn (its see-through pixels let them
  // show), each new draw of the view with them: they never enter the page's store, where each
  // repaint beside them would darken them.
  void paint_shadows(cairo_t* cr) {
    if (shadows_.empty()) return;
    double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    const int vh = view_height();
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
    for (const auto& s : shadows_) {
      if (!s.surface || !(s.box.opacity > 0)) continue;
      const PaintRect at = box_pixels(s.box, vh);
      const double x = at.x + s.picture.x, y = at.y + s.picture.y;
      if (x >= cx1 || y >= cy1 || x + s.picture.width <= cx0 || y + s.picture.height <= cy0) continue;
      cairo_save(cr);
      cairo_rectangle(cr, x, y, s.picture.width, s.picture.height);
      cairo_clip(cr);
      cairo_set_source_surface(cr, s.surface.get(), x, y);
      cairo_paint_with_alpha(cr, std::min(1.0, s.box.opacity));
      cairo_restore(cr);
    }
    cairo_restore(cr);
  }
  int view_height() const { return view_ && !destroyed_ ? gtk_widget_get_allocated_height(GTK_WIDGET(view_)) : 0; }
  void queue_view_draw(const PaintRect& r) {
    if (destroyed_ || !view_ || r.width <= 0 || r.height <= 0) return;
    gtk_widget_queue_draw_area(GTK_WIDGET(view_), r.x, r.y, r.width, r.height);
  }
  // One GLib timer per slot of the rules, each firing back into them with its slot.
  template <StoreRefresh::Slot S>
  static gboolean on_store_timer(gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    self->timers_[static_cast<std::size_t>(S)] = 0;
    self->apply(self->store_.fired(S, g_get_monotonic_time()));
    return G_SOURCE_REMOVE;
  }
  static constexpr std::array<GSourceFunc, StoreRefresh::kSlots> kOnStoreTimer = {
      on_store_timer<StoreRefresh::Slot::refresh>, on_store_timer<StoreRefresh::Slot::settle>,
      on_store_timer<StoreRefresh::Slot::moving>};
  void apply(const StoreRefresh::Steps& steps) {
    for (StoreRefresh::Slot slot : steps.cancel) {
      guint& t = timers_[static_cast<std::size_t>(slot)];
      if (t) g_source_remove(t);
      t = 0;
    }
    if (steps.new_size) refresh_store();
    if (destroyed_) return;
    for (const StoreRefresh::Arm& a : steps.arm) {
      const auto i = static_cast<std::size_t>(a.slot);
      if (timers_[i]) g_source_remove(timers_[i]);
      timers_[i] = g_timeout_add(a.delay_ms, kOnStoreTimer[i], this);
    }
  }
  // Each refresh is one new size: the view grows one row taller than the window (the row hidden
  // below its edge), and at the next refresh it has the window's height again. The page sees its
  // height change and not its width, so what it places from the left or from the bottom (the
  // boxes beside a ulo near the screen's right edge) stays where it was; a narrower view moved
  // those boxes by a pixel at every refresh.
  void refresh_store() {
    if (destroyed_ || !view_) return;
    GtkWidget* v = GTK_WIDGET(view_);
    GtkAllocation a;
    gtk_widget_get_allocation(v, &a);
    const int full = gtk_widget_get_allocated_height(GTK_WIDGET(win_));
    if (full < 1) return;
    a.height = a.height > full ? full : full + 1;
    gtk_widget_size_allocate(v, &a);
  }
  static void on_view_sized(GtkWidget*, GdkRectangle* a, gpointer self_p) {
    static_cast<GtkWebWindow*>(self_p)->store_.sized(a->width, a->height);
  }
  void stop_refresh_timers() {
    (void)store_.stop();
    for (guint& t : timers_) {
      if (t) g_source_remove(t);
      t = 0;
    }
  }

  // The work area of the monitor a new window is to appear on: the one at its position when it
  // has one, else the pointer's (where window managers put new windows), else the primary.
  static std::optional<ScreenRect> start_work_area(const WebWindowOptions& o) {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = nullptr;
    if (o.x && o.y) m = gdk_display_get_monitor_at_point(d, *o.x, *o.y);
    if (!m) {
      GdkSeat* seat = gdk_display_get_default_seat(d);
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        int px = 0, py = 0;
        gdk_device_get_position(pointer, nullptr, &px, &py);
        m = gdk_display_get_monitor_at_point(d, px, py);
      }
    }
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) return std::nullopt;
    GdkRectangle a;
    gdk_monitor_get_workarea(m, &a);
    return ScreenRect{a.x, a.y, a.width, a.height};
  }
  // Once, when the window manager has mapped the window in its frame: the frame is kept within
  // the work area of the monitor the window is on (moved, and the page made smaller only where
  // the frame is larger than the area). Later moves are the user's.
  static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    g_signal_handler_disconnect(widget, std::exchange(self->first_map_, 0));
    self->keep_in_work_area();
    return FALSE;
  }
  void keep_in_work_area() {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win_));
    if (!w) return;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(w), w);
    if (!m) return;
    GdkRectangle a, f;
    gdk_monitor_get_workarea(m, &a);
    gdk_window_get_frame_extents(w, &f);
    int width = 0, height = 0;
    gtk_window_get_size(win_, &width, &height);
    const auto fit =
        fit_frame(ScreenRect{f.x, f.y, f.width, f.height}, ScreenRect{a.x, a.y, a.width, a.height}, {width, height});
    if (!fit) return;
    ulo::log::info(kLog, "a window's frame {}x{} at {},{} moved into the work area {}x{} at {},{}", f.width, f.height,
                   f.x, f.y, a.width, a.height, a.x, a.y);
    if (fit->page_size) gtk_window_resize(win_, fit->page_size->first, fit->page_size->second);
    // The default gravity places the frame's top-left corner.
    gtk_window_move(win_, fit->x, fit->y);
  }

  static void on_destroy(GtkWidget*, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    self->destroyed_ = true;
    self->stop_refresh_timers();
    if (self->cb_.destroyed) self->cb_.destroyed();
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (self->cb_.focus_changed) self->cb_.focus_changed(true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_p) {
    auto* self = static_cast<GtkWebWindow*>(self_p);
    if (self->cb_.focus_changed) self->cb_.focus_changed(false);
    return FALSE;
  }

  WebWindowCallbacks cb_;
  bool drag_drop_ = true;
  GdkDragContext* dropping_ = nullptr;  // the file drop whose list of files is on its way
  GtkWindow* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool destroyed_ = false;
  bool fronted_ = false;  // focus() brought it to the front; see set_always_on_top
  gulong first_map_ = 0;  // until the window is first mapped (keep_in_work_area)
  StoreRefresh store_;  // when the view gets a fresh store
  bool paints_shadows_ = false;                       // see-through and painted in software: set_box_shadows
  std::vector<ShownShadow> shadows_;                  // in the order the page gave them
  std::array<guint, StoreRefresh::kSlots> timers_{};  // by StoreRefresh::Slot
};

}  // namespace

ulo::Result<std::unique_ptr<WebWindow>> create_web_window(const WebWindowOptions& options,
                                                          WebWindowCallbacks callbacks) {
  if (!desktop_ready()) return ulo::Error("the desktop is not ready");
  return std::unique_ptr<WebWindow>(std::make_unique<GtkWebWindow>(options, std::move(callbacks)));
}

void register_page_scheme(const std::string& scheme, std::function<SchemeResponse(const std::string& path)> handler) {
  auto& s = schemes();
  s.reserve(8);  // entries are handed out by address
  for (auto& e : s)
    if (e.scheme == scheme) {
      e.handler = std::move(handler);
      return;
    }
  if (g_context_ready) {
    ulo::log::warn(kLog, "page scheme {} registered after the first window; ignored", scheme);
    return;
  }
  if (s.size() < 8) s.push_back({scheme, std::move(handler)});
}

}  // namespace ulo::platform
