// The program's entry point.
#include <cstdio>
#include <cstring>

#include "runtime/version.hpp"

#include "platform/graphics.hpp"
#include "platform/webview.hpp"

int ulo_app_main(int argc, char** argv);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ulo %s\n", ulo::kVersion);
      return 0;
    }
  // Before any thread: the GL probe forks. Its answer is taken before the desktop (run). The GL
  // driver's shader cache is chosen first: the probe's child is the first to load the driver.
  ulo::platform::choose_shader_cache();
  ulo::platform::start_graphics_probe();
  // The environment the web processes inherit, while no other thread can read it.
  ulo::platform::choose_media_registry();
  return ulo_app_main(argc, argv);
}
