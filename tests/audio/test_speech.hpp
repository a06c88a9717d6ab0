#pragma once
// Test helpers for the voice path: running a tool, a temporary folder, and real speech made by
// espeak-ng and converted by sox.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/commands.hpp"

extern char** environ;

namespace ulo_test {

// Runs a program (looked up on PATH) with the current environment; its exit status, -1 when it
// could not run. Output goes to /dev/null unless `quiet` is false.
inline int run_tool(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder under /tmp, removed at the end.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulo-audio-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// espeak-ng's speech for `text`, converted by sox with `sox_format` (e.g. {"-r","16000","-c","1",
// "-b","16","-e","signed-integer"}) to raw bytes; empty when a tool is missing.
inline std::string speech_raw(const std::string& text, const std::vector<std::string>& sox_format) {
  TempDir dir;
  auto wav = (dir.path() / "speech.wav").string();
  auto raw = (dir.path() / "speech.raw").string();
  if (run_tool({"espeak-ng", "-w", wav, text}) != 0) return {};
  std::vector<std::string> sox{"sox", wav};
  sox.insert(sox.end(), sox_format.begin(), sox_format.end());
  sox.insert(sox.end(), {"-t", "raw", raw});
  if (run_tool(sox) != 0) return {};
  return read_file_bytes(raw);
}

// Mono signed 16-bit speech at 16 kHz.
inline std::vector<std::int16_t> speech_16k(const std::string& text) {
  auto bytes = speech_raw(text, {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"});
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

inline const char* kSentence = "Hello there, please write down a short note about the weather tomorrow morning.";

}  // namespace ulo_test
