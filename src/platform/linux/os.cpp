/*
 * Gives the platform's name as static strings, capitalised and in lower case.
 */
#include "platform/os.hpp"

namespace ulo::platform {

const char* os_name() { return "Linux"; }
const char* os_tag() { return "linux"; }

}  // namespace ulo::platform
