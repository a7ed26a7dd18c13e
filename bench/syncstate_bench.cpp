// Replication log costs, each beside a reference measured in the same run:
// - EventsSince near the end of a 200,000-event domain against a plain
//   copy-and-sort of the whole history;
// - AppendLocalEvent against a bare "append one line + replace state.json
//   by tmp and rename" loop;
// - ApplyRemoteEvents of pulled batches (events per second);
// - start-up load of a compacted log of 200,000 events (one per record)
//   against reading the same file's bytes in 1 MiB blocks, and against
//   reading it line by line;
// - resident bytes held per event against the bytes of its log line;
// - latency of appends to one domain while a second thread's updates get
//   another domain's log compacted over and over, against the same with
//   compaction off.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/random/random.h"
#include "syncstate/manager.h"

namespace {

namespace fs = palimor::platform::fs;
using palimor::syncstate::Event;
using palimor::syncstate::Manager;

constexpr int kEvents = 200000;
constexpr const char* kDomain = "app:notes";

// A record event shaped like the ones the record endpoints produce.
Event recordEvent(std::uint64_t lamport, const std::string& node) {
  std::string id = palimor::platform::random::NewUUID();
  std::string op = R"({"id":")" + id + R"(","data":{"title":"Note )" + std::to_string(lamport) +
                   R"(","body":"Remember to water the plants and call back about the invoice.","done":false},)"
                   R"("createdAt":"2024-05-01T10:00:00+02:00","updatedAt":"2024-05-01T10:00:00+02:00","schemaVersion":1})";
  return Event{kDomain, "items", id, op, lamport, node, palimor::platform::random::NewUUID()};
}

// The straightforward log: arrival order, readers copy and sort.
class CopySortLog {
 public:
  void Add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> EventsSince(std::uint64_t after) {
    std::lock_guard lock(mu_);
    std::vector<Event> copy = events_;
    palimor::syncstate::SortEvents(copy);
    std::vector<Event> out;
    for (auto& e : copy) {
      if (e.Lamport > after) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

struct Fixture {
  std::string dir;        // sync dir holding the 200,000-event log
  std::string logPath;
  std::size_t logBytes = 0;
  std::unique_ptr<Manager> manager;
  CopySortLog reference;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    // The fixture lives to the end of the run (the manager is never
    // stopped); its folder goes at exit.
    static std::string root = *fs::MakeTempDir("", "syncstate-bench-");
    std::atexit([] { (void)fs::RemoveAll(root); });
    out->dir = fs::Join(root, "sync");
    (void)fs::MkdirAll(fs::Join(out->dir, "events"));
    out->logPath = fs::Join(out->dir, "events/app_notes.jsonl");
    std::string text;
    // Node ids are UUIDs, as real ones are.
    const std::string nodeA = palimor::platform::random::NewUUID();
    const std::string nodeB = palimor::platform::random::NewUUID();
    for (int i = 1; i <= kEvents; ++i) {
      Event e = recordEvent(static_cast<std::uint64_t>(i), i % 3 == 0 ? nodeB : nodeA);
      text += *palimor::syncstate::EncodeEvent(e);
      text += '\n';
      out->reference.Add(std::move(e));
    }
    out->logBytes = text.size();
    (void)fs::WriteFile(out->logPath, text, 0600);
    out->manager = std::move(*palimor::syncstate::NewManager(out->dir, "bench-node"));
    return out;
  }();
  return *f;
}

void BM_EventsSince_Ordered(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto v = f.manager->EventsSince(kDomain, kEvents - 10);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EventsSince_Ordered);

void BM_EventsSince_CopySortReference(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto v = f.reference.EventsSince(kEvents - 10);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EventsSince_CopySortReference)->Unit(benchmark::kMillisecond);

void BM_AppendLocalEvent(benchmark::State& state) {
  std::string dir = *fs::MakeTempDir("", "syncstate-append-");
  auto m = std::move(*palimor::syncstate::NewManager(fs::Join(dir, "sync"), "bench-node"));
  Event sample = recordEvent(1, "x");
  for (auto _ : state) {
    auto e = m->AppendLocalEvent(kDomain, "items", sample.RecordID, sample.Op);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  m.reset();
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_AppendLocalEvent);

// Appends to a quiet domain beside a busy one whose ten records are updated
// without pause; with range(0) set, the busy log is compacted every 64 KiB
// of superseded lines; with range(1) clear, nothing is flushed, so that a
// wait behind the compactor is not hidden in flush times. Counters: p99 and
// slowest append, compactions.
void BM_AppendBesideCompaction(benchmark::State& state) {
  const bool compacting = state.range(0) == 1;
  const bool wasSyncing = fs::SyncEnabled();
  fs::SetSyncEnabled(state.range(1) == 1);
  std::string dir = *fs::MakeTempDir("", "syncstate-compact-");
  auto m = std::move(*palimor::syncstate::NewManager(fs::Join(dir, "sync"), "bench-node"));
  m->SetCompactionPolicy({.minDeadBytes = compacting ? 64u * 1024 : std::uint64_t{1} << 40, .deadPercent = 50});
  Event sample = recordEvent(1, "x");
  std::jthread busy([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      (void)m->AppendLocalEvent("app:busy", "items", "r" + std::to_string(i % 10), sample.Op);
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto e = m->AppendLocalEvent(kDomain, "items", sample.RecordID, sample.Op);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(e);
  }
  busy.request_stop();
  busy.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
  }
  state.counters["compactions"] = static_cast<double>(m->Stats("app:busy").compactions);
  m.reset();
  fs::SetSyncEnabled(wasSyncing);
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_AppendBesideCompaction)
    ->ArgNames({"compacting", "sync"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

// The file-system floor of one append: the same line and state file.
void BM_AppendBareReference(benchmark::State& state) {
  std::string dir = *fs::MakeTempDir("", "syncstate-bare-");
  std::string log = fs::Join(dir, "app_notes.jsonl");
  std::string statePath = fs::Join(dir, "state.json");
  std::string tmp = statePath + ".tmp";
  Event sample = recordEvent(1, "bench-node");
  std::string line = *palimor::syncstate::EncodeEvent(sample) + "\n";
  std::string stateText =
      "{\n  \"app:notes\": {\n    \"localLamport\": 1,\n    \"lastAppliedLamport\": 1\n  }\n}";
  for (auto _ : state) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, stateText.data(), stateText.size()));
    ::close(fd);
    ::rename(tmp.c_str(), statePath.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_AppendBareReference);

// Catch-up: batches of pulled record events taken in with a no-op apply.
void BM_ApplyRemoteEvents(benchmark::State& state) {
  constexpr int kBatch = 1000;
  std::string dir = *fs::MakeTempDir("", "syncstate-apply-");
  auto m = std::move(*palimor::syncstate::NewManager(fs::Join(dir, "sync"), "bench-node"));
  const std::string peer = palimor::platform::random::NewUUID();
  std::uint64_t lamport = 0;
  auto noop = [](const Event&) -> palimor::Result<void> { return {}; };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) batch.push_back(recordEvent(++lamport, peer));
    state.ResumeTiming();
    auto st = m->ApplyRemoteEvents(kDomain, batch, noop);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  m.reset();
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_ApplyRemoteEvents)->Unit(benchmark::kMillisecond);

// Page faults of the process so far (fresh memory costs one per page).
double processFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

// CPU time of every thread of the process so far, in nanoseconds.
double processCPUNanos() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// What the server does at start: the stored node id is kept. Beside the
// times, the CPU of all threads per line (the scan runs on helpers).
void BM_StartupLoad(benchmark::State& state) {
  auto& f = fixture();
  double cpu = 0, faults = 0;
  for (auto _ : state) {
    const double before = processCPUNanos();
    const double faultsBefore = processFaults();
    auto m = palimor::syncstate::NewManager(f.dir, "");
    benchmark::DoNotOptimize(m);
    cpu += processCPUNanos() - before;
    faults += processFaults() - faultsBefore;
    // Tearing the manager down is not part of starting.
    state.PauseTiming();
    m = {};
    state.ResumeTiming();
  }
  state.counters["events"] = kEvents;
  state.counters["all_threads_cpu_ns_per_event"] = cpu / static_cast<double>(state.iterations()) / kEvents;
  state.counters["page_faults"] = faults / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartupLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

// Reading the log's bytes: 1 MiB blocks into one buffer.
void BM_StartupReadBytesReference(benchmark::State& state) {
  auto& f = fixture();
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCPUNanos();
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    int fd = ::open(f.logPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.get(), 1 << 20)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
    cpu += processCPUNanos() - before;
  }
  state.counters["all_threads_cpu_ns_per_event"] = cpu / static_cast<double>(state.iterations()) / kEvents;
}
BENCHMARK(BM_StartupReadBytesReference)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

void BM_StartupReadLinesReference(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::ifstream in(f.logPath);
    std::size_t lines = 0;
    for (std::string l; std::getline(in, l);) {
      benchmark::DoNotOptimize(l);
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_StartupReadLinesReference)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

// Resident bytes of the process; freed memory is handed back first so that
// only what is held counts.
std::size_t residentBytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident memory held by a loaded manager per event, over the log bytes per event.
void BM_MemoryPerEvent(benchmark::State& state) {
  auto& f = fixture();
  double ratio = 0;
  for (auto _ : state) {
    std::size_t before = residentBytes();
    auto m = std::move(*palimor::syncstate::NewManager(f.dir, ""));
    std::size_t after = residentBytes();
    ratio = static_cast<double>(after - before) / static_cast<double>(f.logBytes);
    state.counters["bytes_per_event"] = static_cast<double>(after - before) / kEvents;
    state.counters["line_bytes_per_event"] = static_cast<double>(f.logBytes) / kEvents;
  }
  state.counters["memory_over_line"] = ratio;
}
BENCHMARK(BM_MemoryPerEvent)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
