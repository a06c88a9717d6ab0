// An EGL vendor library for glvnd that only reports the descriptors of the process that loads it
// (as "egl-vendor") and then declines, so that the process finds no EGL. The GL probe's child
// loads it when __EGL_VENDOR_LIBRARY_FILENAMES names its vendor file.
#include "fd_report.hpp"

extern "C" __attribute__((visibility("default"))) unsigned __egl_Main(int, const void*, void*, void*) {
  fd_report::write_report("egl-vendor");
  return 0;  // EGL_FALSE: this vendor is not used
}
