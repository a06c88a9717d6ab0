// Runtime costs: a message through a channel between two tasks.
#include <benchmark/benchmark.h>

#include "runtime/async.hpp"
#include "runtime/channel.hpp"

using namespace ulo;

static void BM_ChannelRoundTrip(benchmark::State& state) {
  auto [tx, rx] = rt::channel<int>(64);
  auto [back_tx, back_rx] = rt::channel<int>(64);
  auto echo = rt::spawn([rx = std::move(rx), back_tx = back_tx]() mutable -> rt::Task<void> {
    while (auto v = co_await rx.recv()) co_await back_tx.send(*v);
  });
  back_tx.reset();
  for (auto _ : state) {
    // Only one message is in flight per iteration, so the 64 given to each channel is never
    // reached.
    tx.send_blocking(1);
    benchmark::DoNotOptimize(back_rx.recv_blocking());
  }
  // Dropping the last sender makes the echo task's recv() come back empty, which ends its loop;
  // otherwise wait() would never return.
  tx.reset();
  echo.wait();
}
BENCHMARK(BM_ChannelRoundTrip);
