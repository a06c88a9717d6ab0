// A stand-in for a program the tests' process starts (the voice model's helper, xdg-open, the
// program a restart runs): reports its descriptors under the name it was started by, then ends.
#include <cstring>

#include "fd_report.hpp"

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  const char* slash = std::strrchr(argv[0], '/');
  fd_report::write_report(slash ? slash + 1 : argv[0]);
  return 0;
}
