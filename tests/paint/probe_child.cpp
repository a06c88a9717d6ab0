// A small program for the paint path's probe test: probes the GL renderer as the program does,
// first thing and before any thread, and says what it found and which GL libraries this process
// holds afterwards: "renderer<TAB>name" (when found), then "loaded<TAB>library" for each.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/graphics.hpp"

int main() {
  auto renderer = ulo::platform::probe_gl_renderer();
  if (renderer) std::printf("renderer\t%s\n", renderer->c_str());
  std::ifstream f("/proc/self/maps");
  std::stringstream maps;
  maps << f.rdbuf();
  for (const char* lib : {"libEGL_mesa", "libGLX_mesa", "_dri.so", "libLLVM"})
    if (maps.str().find(lib) != std::string::npos) std::printf("loaded\t%s\n", lib);
  return 0;
}
