#pragma once
// The web context every window of the program shares (and the floor window of the measuring run
// copies, so both run under the same rules).
#include <webkit2/webkit2.h>

#include "platform/webview.hpp"

namespace ulo::platform {

// WebKit's memory pressure handling in the web process, with a bound for a page this small: the
// web process measures its own footprint every `kWebMemoryPollS` seconds and, above a third of
// `kWebMemoryLimitMB`, drops its caches; above half of it, it also collects the script heap's
// garbage and hands free pages back. Its default bound is 3 GB, which a single page never comes
// near, so the garbage of every turn (the speech, the events) stayed. Never killed for its size.
inline constexpr unsigned kWebMemoryLimitMB = 64;
inline constexpr double kWebMemoryPollS = 30.0;

// A new context: the cache model of a program that shows its own few pages, the memory pressure
// bounds above, and WebKit's folders under the application's own (WebKit would name them after
// the program: ~/.cache/ulo, ~/.local/share/ulo). The caller owns the reference.
inline WebKitWebContext* new_web_context() {
  const WebFolders folders = web_folders();
  auto dir = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-cache-directory", dir(folders.cache), "base-data-directory", dir(folders.data), nullptr);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebMemoryLimitMB);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0.0);
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollS);
  auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory,
                                              "website-data-manager", data, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return ctx;
}

}  // namespace ulo::platform
