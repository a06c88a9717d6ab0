#include "platform/library.hpp"

#include <dlfcn.h>

namespace ulo::platform {

ulo::Result<SharedLibrary> SharedLibrary::open(const std::string& path) {
  // Its symbols stay its own (RTLD_LOCAL): one library's names never stand in for another's.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return ulo::Error(e ? e : "unknown error");
  }
  return SharedLibrary(h);
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void SharedLibrary::close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace ulo::platform
