#include "platform/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/linux/child_descriptors.hpp"

namespace ulo::platform {

namespace {
// The running program's own file, even when it was replaced or moved on disk since.
constexpr const char* kSelf = "/proc/self/exe";
}  // namespace

std::string replace_process(const std::string& program, std::vector<std::string> argv) {
  if (argv.empty()) argv.emplace_back(kSelf);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string path = program.empty() ? kSelf : program;
  // The new program starts with the standard streams only: nothing this one opened (the web
  // engine's files among them) survives the exec.
  child_fds::close_on_exec_from(3);
  ::execv(path.c_str(), args.data());
  return std::strerror(errno);
}

std::string running_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(kSelf, ec);
  return ec ? std::string() : p.string();
}

}  // namespace ulo::platform
