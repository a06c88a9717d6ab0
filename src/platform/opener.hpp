#pragma once
// Opens an address in the user's default browser (xdg-open on Linux, ShellExecute on Windows).
#include <string>

#include "runtime/error.hpp"

namespace ulo::platform {

// Opens an http or https address in the default browser. Any other address is refused (it is
// never handed to the system's opener, which would also open files and programs). Fails when the
// opener cannot be started or reports a failure.
ulo::Result<void> open_in_browser(const std::string& url);

}  // namespace ulo::platform
