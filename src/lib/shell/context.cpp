// The built-in configuration.
#include "lib/shell/context.hpp"

#include <algorithm>
#include <cmath>

#include "lib/commands/commands.hpp"
#include "platform/graphics.hpp"
#include "runtime/server_url.hpp"
#include "lib/shell/update_settings.hpp"

namespace ulo_lib {

using ulo::fw::AccessEntry;
using ulo::fw::OriginPattern;

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : command_table()) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

namespace {
OriginPattern fixed(std::string_view p) {
  auto o = OriginPattern::parse(p);
  // The patterns are constants of the build; a bad one would be caught by the grant tests.
  return o ? *o : OriginPattern{};
}
// https at the host of the built-in server address.
OriginPattern builtin_server() {
  std::string http = ulo::http_form_of(ulo::kDefaultServer);
  return fixed(http + "/*");
}
// The exact origin of the server in use (TOLVEX_SERVER), read at every check.
OriginPattern configured_server() {
  OriginPattern o;
  o.dynamic = []() -> std::optional<std::string> { return ulo::server_base_url(); };
  return o;
}
std::vector<OriginPattern> local_and_remote() {
  return {OriginPattern::local(), builtin_server(), fixed(kDevServerOrigin), configured_server()};
}
}  // namespace

ulo::fw::AccessTable access_table() {
  ulo::fw::AccessTable t;
  t.local_scheme = std::string(ulo::fw::kPageScheme);
  std::string listen(ulo::fw::kListenCommand), unlisten(ulo::fw::kUnlistenCommand);
  struct GroupDef {
    std::string_view name;
    unsigned bit;
    std::vector<std::string> windows;
    std::vector<OriginPattern> origins;
    // The framework's own commands the group is granted besides the program's.
    std::vector<std::string> framework;
  };
  const GroupDef groups[] = {
      {"round-window", kRoundWindow, {"main"}, {OriginPattern::local()}, {listen, unlisten}},
      {"pages-window", kPagesWindow, {"pages"}, local_and_remote(), {listen, unlisten}},
      {"account-pages", kAccountPages, {"notes", "pages"}, local_and_remote(), {}},
  };
  for (const auto& g : groups) {
    std::vector<std::string> commands;
    for (const auto& c : command_table())
      if (c.groups & g.bit) commands.emplace_back(c.name);
    std::sort(commands.begin(), commands.end());
    commands.insert(commands.end(), g.framework.begin(), g.framework.end());
    t.entries.push_back(AccessEntry{std::string(g.name), g.windows, g.origins, std::move(commands)});
  }
  return t;
}

ulo::fw::WindowSpec main_window_spec() {
  ulo::fw::WindowSpec w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tolvex";
  w.width = 560;
  w.height = 300;
  w.resizable = false;
  w.focusable = false;
  w.focus = true;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  w.visible = true;
  w.drag_drop = true;
  // The ulo is a small drawing that changes every frame on a window as large as the screen: without
  // a graphics card, paint only what changed instead of compositing the whole screen 60 times a
  // second in software.
  w.accelerated = ulo::platform::graphics_choice().accelerated;
  return w;
}

ulo::fw::RgbaIcon default_window_icon() {
  // Drawn once from its geometry: a dark disc filling the square, a thin teal ring just inside
  // its edge, and the mark (a teal dot with a small arc under it, the ulo's smile) at the centre.
  constexpr int n = 32;
  ulo::fw::RgbaIcon icon;
  icon.width = icon.height = n;
  icon.rgba.resize(n * n * 4);
  auto cover = [](double d, double edge) { return std::clamp(edge - d + 0.5, 0.0, 1.0); };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      double px = x + 0.5 - n / 2.0, py = y + 0.5 - n / 2.0;
      double d = std::hypot(px, py);
      double disc = cover(d, 16.0);
      double ring = std::clamp(1.0 - std::abs(d - 13.5) / 1.0, 0.0, 1.0);
      double dot = cover(std::hypot(px, py + 2.5), 3.0);
      double arc_d = std::abs(std::hypot(px, py - 1.0) - 6.0);
      double arc = py > 3.0 ? std::clamp(1.0 - arc_d / 1.0, 0.0, 1.0) : 0.0;
      double teal = std::max({ring, dot, arc});
      auto* p = &icon.rgba[(y * n + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(35 + (94 - 35) * teal));
      p[1] = static_cast<std::uint8_t>(std::lround(44 + (213 - 44) * teal));
      p[2] = static_cast<std::uint8_t>(std::lround(50 + (220 - 50) * teal));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * disc));
    }
  return icon;
}

ulo::fw::Context build_context(ulo::fw::AssetStore pages) {
  ulo::fw::Context c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.windows.push_back(main_window_spec());
  c.services["updater"] = {{"endpoints", std::string(kUpdateEndpoint)}, {"pubkey", std::string(kUpdatePubkey)}};
  c.package = {{"name", "tolvex"},
               {"version", std::string(kAppVersion)},
               {"authors", "Drelmark"},
               {"description", "Tolvex ulo: the whole interface"},
               {"package_name", "ulo"}};
  c.access = access_table();
  c.assets = std::move(pages);
  c.default_icon = default_window_icon();
  return c;
}

}  // namespace ulo_lib
