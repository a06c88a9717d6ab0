#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests' runtime has one owner, as the program's has. Tests leave tasks waiting on
  // purpose, so shutdown does not wait for them.
  ulo::rt::Runtime runtime(ulo::rt::Runtime::Options{0, std::chrono::milliseconds(0)});
  int status = RUN_ALL_TESTS();
  runtime.shutdown();
  // What the tests left behind may still be running on its threads: static destruction must not
  // pull the process's globals from under it once the verdict is written.
  std::fflush(nullptr);
  std::_Exit(status);
}
