#pragma once
// Where the system keeps its bundle of public certificate authorities.
#include <string>

namespace ulo::platform {

// The PEM bundle of the system's trusted roots (Debian and its kin: the Mozilla list).
std::string system_ca_bundle();

}  // namespace ulo::platform
