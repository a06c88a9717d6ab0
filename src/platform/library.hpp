#pragma once
// Loading a shared library at run time and finding its symbols.
#include <string>

#include "runtime/error.hpp"

namespace ulo::platform {

// A loaded library. It stays loaded when this handle goes unless `close` is called.
class SharedLibrary {
public:
  // The system's error text when the library cannot be loaded (with all it needs, at once).
  static ulo::Result<SharedLibrary> open(const std::string& path);
  // The address of `name`, or null when the library has none.
  void* symbol(const char* name) const;
  // Unloads the library; symbols taken from it must not be used after.
  void close();

private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace ulo::platform
