#pragma once
// Fixed command lines of the tests' own, through the shell (never built from outside text; paths
// in them come from mkdtemp, so no quoting is needed).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ulo_test {

// Standard output of the command.
inline std::string tool_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Runs the command with its output dropped; its exit status (-1 when it did not exit).
inline int run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace ulo_test
