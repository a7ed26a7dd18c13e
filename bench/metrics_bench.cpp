// What the request metrics add to one request: the route mark, a counter and
// a histogram update with two clock reads, from 1 and 8 threads at once.
// The reference is one mutex-guarded map increment, the obvious alternative.
// Compare both with the time of a whole request (tens of microseconds).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/metrics/metrics.h"

namespace {

namespace metrics = palimor::platform::metrics;

metrics::Counter counter;
metrics::Histogram histogram;

void BM_RequestMetrics(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    counter.Add();
    histogram.Observe(std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_RequestMetrics)->Threads(1)->Threads(8);

std::mutex mu;
std::map<std::string, std::uint64_t> counts;

void BM_LockedMapReference(benchmark::State& state) {
  const std::string key = "GET /api/db/{group}/{collection}/{id} 2xx";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    counts[key] += static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start).count() > 0);
  }
}
BENCHMARK(BM_LockedMapReference)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
