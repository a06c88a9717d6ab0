#pragma once
// The operating system that the program reports to its peers.
namespace ulo::platform {

// The system's name as analytics reports it ("$os"): "Linux" here, "Windows" on Windows.
const char* os_name();
// The lower-case tag of the link address ("os=linux").
const char* os_tag();

}  // namespace ulo::platform
