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
  // Before any thread and before the desktop: the probe forks, and GTK reads its GL setting once.
  ulo::platform::choose_graphics();
  // The environment the web processes inherit, while no other thread can read it.
  ulo::platform::choose_media_registry();
  return ulo_app_main(argc, argv);
}
