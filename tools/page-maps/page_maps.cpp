// Writes the page's maps of the native commands and events (page_maps_ts) to the file given,
// only when its text changes, so the page's own build sees no newer file after an idle build.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/shell/page_maps.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ulo_page_maps <web/src/native.gen.ts>\n");
    return 2;
  }
  const std::string text = ulo_lib::page_maps_ts();
  std::string old;
  if (std::ifstream in(argv[1], std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    old = ss.str();
  }
  if (old == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "ulo_page_maps: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("ulo_page_maps: wrote %s\n", argv[1]);
  return 0;
}
