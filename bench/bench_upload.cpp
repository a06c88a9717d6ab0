// The workspace upload of a folder of files to a running peer (bench/upload_bench.sh starts the
// local peer, makes the files and compares with curl -F). Without its environment it is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "runtime/async.hpp"
#include "upload/workspace.hpp"

namespace {

void BM_WorkspaceUpload(benchmark::State& state) {
  const char* server = std::getenv("ULO_BENCH_SERVER");
  const char* token = std::getenv("ULO_BENCH_TOKEN");
  const char* dir = std::getenv("ULO_BENCH_FILES");
  if (!server || !token || !dir) {
    state.SkipWithError("set ULO_BENCH_SERVER, ULO_BENCH_TOKEN and ULO_BENCH_FILES (bench/upload_bench.sh does)");
    return;
  }
  std::vector<std::filesystem::path> paths;
  std::uint64_t total = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    paths.push_back(e.path());
    total += e.file_size();
  }
  std::sort(paths.begin(), paths.end());
  for (auto _ : state) {
    std::string text = ulo::rt::block_on(ulo_lib::workspace_upload(paths, server, token));
    if (text.find("files in workspace") == std::string::npos) {
      state.SkipWithError(text.c_str());
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(total) * std::int64_t(state.iterations()));
}
BENCHMARK(BM_WorkspaceUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
