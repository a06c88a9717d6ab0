#pragma once
// Starting a program in place of this process (a restart).
#include <string>
#include <vector>

namespace ulo::platform {

// Replaces this process with `program` (empty: this program itself) and the arguments `argv`
// (argv[0] first; empty: this program's path alone). Returns only when that failed, with the
// system's reason.
std::string replace_process(const std::string& program, std::vector<std::string> argv);

// The running program's own file ("/proc/self/exe" resolved); empty when unknown.
std::string running_program();

}  // namespace ulo::platform
