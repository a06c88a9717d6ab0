/*
 * Runs a function to its end on a thread with a stack of a chosen size, and names the calling
 * thread.
 */
#include <pthread.h>

#include "platform/raw/threads.hpp"

namespace ulo::platform::raw {
namespace {

struct Job {
  void (*body)(void*);
  void* arg;
};

void* run_job(void* p) {
  auto* j = static_cast<Job*>(p);
  j->body(j->arg);
  return nullptr;
}

}  // namespace

bool run_on_own_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  // Lives on the caller's stack; the join below keeps it alive for as long as the thread reads it.
  Job job{body, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  int rc = pthread_create(&th, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(th, nullptr);
  return true;
}

// Linux allows 15 characters; a longer name is refused and the old one stays.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace ulo::platform::raw
