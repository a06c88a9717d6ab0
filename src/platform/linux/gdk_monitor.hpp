#pragma once
// GDK's monitors in the layer's neutral form (physical pixels). Linux backends only.
#include <gdk/gdk.h>

#include "platform/desktop.hpp"

namespace ulo::platform {

// A GDK monitor's geometry, scaled from GDK's logical pixels to physical ones.
Monitor monitor_from_gdk(GdkMonitor* m);

}  // namespace ulo::platform
