// Set-up shared by every fuzz target: the readers' log lines would only slow the runs down.
#include <cstddef>

#include "runtime/log.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ulo::log::set_stdout(false);
  ulo::log::set_level(ulo::log::Level::Error);
  return 0;
}
