// The web views' folders under the application's own, and GStreamer's registry among them.
#include <sys/utsname.h>

#include <cstdlib>

#include "platform/webview.hpp"
#include "runtime/folders.hpp"

namespace ulo::platform {

WebFolders web_folders() {
  WebFolders f;
  if (auto cache = folders::cache_dir_path()) {
    f.cache = (*cache / "web").string();
    // GStreamer's own name for it: one registry per machine architecture.
    struct utsname u {};
    const std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
    f.media_registry = (*cache / "gstreamer-1.0" / ("registry." + arch + ".bin")).string();
  }
  if (auto data = folders::data_dir_path()) f.data = (*data / "web").string();
  return f;
}

void choose_media_registry() {
  const WebFolders f = web_folders();
  if (!f.media_registry.empty()) ::setenv("GST_REGISTRY", f.media_registry.c_str(), 0);
}

}  // namespace ulo::platform
