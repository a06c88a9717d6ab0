#pragma once
// The configuration built into the program: identity, the round window "main", the embedded page
// store, the access grants, the updater's settings (build settings), the package information and
// the default window icon. `build_context` runs once at start on a thread of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/application.hpp"
#include "runtime/version.hpp"

namespace ulo_lib {

inline constexpr std::string_view kProductName = "tolvex";
inline const std::string_view kAppVersion{ulo::kVersion};
inline constexpr std::string_view kAppIdentifier = "app.tolvex.ulo";

// The names of the command table's rows, in its order.
const std::vector<std::string>& command_names();

// The host of the built-in development server (https, any path).
inline constexpr std::string_view kDevServerOrigin =
    "https://tolvex-dev.mistyriver-7c1e2a.westeurope.azurecontainerapps.io/*";

// The grant groups: round-window, pages-window, account-pages, each granted the commands whose
// rows name it (command_table) and, for the first two, listening to events. Remote origins: the built-in
// server's origin, the development server's, and the exact origin of the configured server
// (TOLVEX_SERVER at the time of each check). The loopback entries of the release table are not
// granted on their own.
ulo::fw::AccessTable access_table();

// The window "main" as the configuration declares it.
ulo::fw::WindowSpec main_window_spec();

// The default window icon: 32 x 32 RGBA (dark disc, teal ring and mark).
ulo::fw::RgbaIcon default_window_icon();

// The page store compiled into the program (web/dist, or the small page when the page is not
// built).
ulo::fw::AssetStore embedded_page_store();

// The whole context (the page store moved in).
ulo::fw::Context build_context(ulo::fw::AssetStore pages);

}  // namespace ulo_lib
