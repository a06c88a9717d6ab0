#pragma once
// The desktop port: what the desktop glue (round window, cursor, tray, page windows, keys) needs
// of the running application's windowing. The shell's handle implements it over the framework;
// a handle without windows (a test fake) has none, and the glue then does nothing.
#include <optional>
#include <string>

#include "framework/application.hpp"
#include "lib/app.hpp"
#include "runtime/error.hpp"

namespace ulo_lib {

class Desktop {
public:
  virtual ~Desktop() = default;
  // The window with that label, or null.
  virtual ulo::fw::WindowPtr window(const std::string& label) = 0;
  virtual ulo::Result<ulo::fw::WindowPtr> build_window(ulo::fw::WindowSpec spec) = 0;
  virtual ulo::Result<std::optional<ulo::fw::Monitor>> primary_monitor() = 0;
  // The version the configuration declares.
  virtual std::string version() = 0;
  // Ends the window loop with that status.
  virtual void exit(int status) = 0;
};

// The desktop behind a handle; null for none or a handle without windows.
inline Desktop* desktop_of(const App& app) { return app ? app->desktop() : nullptr; }

}  // namespace ulo_lib
