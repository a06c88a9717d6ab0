// The process's heap once tuned: threads that allocate share a bounded number of heaps.
#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.hpp"

namespace {

// glibc's own report of its heaps (malloc_info), one <heap nr="..."> each.
int heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return -1;
  malloc_info(0, f);
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  int n = 0;
  for (auto at = s.find("<heap nr="); at != std::string::npos; at = s.find("<heap nr=", at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ProcessHeap, ThreadsThatAllocateAtOnceShareTheBoundedHeaps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator stands in for glibc's";
#endif
  ulo::rt::tune_memory();
  constexpr int kThreads = 12;
  std::barrier all(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&all] {
      // Each holds blocks while the others allocate theirs, as a busy program's threads do.
      std::vector<std::string> held;
      for (int j = 0; j < 64; ++j) held.emplace_back(4096, 'x');
      all.arrive_and_wait();
    });
  for (auto& t : threads) t.join();
  const int n = heaps();
  ASSERT_GT(n, 0);
  EXPECT_LE(n, ulo::rt::kHeapsAtMost);
}
