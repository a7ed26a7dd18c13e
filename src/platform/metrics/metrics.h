#pragma once

// Process metrics in the Prometheus text exposition format. Instruments that
// the request path updates are sharded relaxed atomics: an update touches one
// cache line of the calling thread's shard, takes no lock and looks nothing
// up. Everything else is read when a scrape asks (collectors).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palimor::platform::metrics {

inline constexpr std::size_t kShards = 16;

// This thread's shard, fixed at its first call.
std::size_t ShardIndex();

// A monotonic count, summed over shards when read.
class Counter {
 public:
  void Add(std::uint64_t n = 1) {
    shards_[ShardIndex()].v.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> v{0};
  };
  std::array<Shard, kShards> shards_{};
};

// Request durations: fixed buckets in seconds, as the well-known default
// buckets from 5 ms to 10 s, plus 1 ms and 2.5 ms for fast replies.
inline constexpr std::array<double, 13> kDurationBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                            0.25,  0.5,    1,     2.5,  5,    10};

class Histogram {
 public:
  void Observe(std::chrono::nanoseconds d);
  struct Snapshot {
    std::array<std::uint64_t, kDurationBuckets.size()> cumulative{};  // per upper bound
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets{};  // last: +Inf
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> sumNanos{0};
  };
  std::array<Shard, kShards> shards_{};
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Writes families in the text format: a family's HELP and TYPE once, then
// its samples together.
class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  // The _bucket, _sum and _count samples of one histogram's labels.
  void HistogramSamples(std::string_view name, const Labels& labels, const Histogram::Snapshot& s);
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
};

using Collector = std::function<void(Exposition&)>;

// Collectors in the order added; a scrape runs them all.
class Registry {
 public:
  void Add(Collector c);
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;  // guarded by mu_
};

// The process-wide registry and instruments that subsystems update.
Registry& Default();

// Well-known process metrics (resident memory, descriptors, CPU, start time)
// from /proc, for a registry.
void CollectProcess(Exposition& e);

// Counts kept by the stores, by domain kind where the name says so.
struct StoreCounters {
  Counter recordsWritten;
  Counter eventsAppendedSystem;
  Counter eventsAppendedApp;
  Counter eventsAppliedSystem;
  Counter eventsAppliedApp;
  Counter eventsServed;  // sent to peers that pulled them
};
StoreCounters& Stores();

}  // namespace palimor::platform::metrics
