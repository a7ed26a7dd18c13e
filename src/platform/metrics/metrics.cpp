/*
 * Gathers counts and durations on the threads that cause them and turns them into Prometheus text
 * on request. Updates go to the calling thread's shard with relaxed atomics; Value and Read add
 * the shards up, so a total taken meanwhile may miss updates in progress. Registry::Render passes
 * one Exposition through its collectors in turn, all appending to the same text, so a collector
 * must call Family before that family's samples. Default sets up the process-wide registry with
 * the process and store collectors.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace palimor::platform::metrics {

namespace {

std::atomic<std::size_t> nextShard{0};

// Whole values under 9e15 in size print as integers, so the bucket bound 10 reads 10. The limit
// lies below 2^53, up to which a double holds every integer exactly.
void appendValue(std::string& out, double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v < 9e15 && v > -9e15) {
    out += std::to_string(static_cast<std::int64_t>(v));
    return;
  }
  json::AppendDouble(out, v);
}

// Label values stand in double quotes and need theirs escaped (quote is true); HELP text runs to
// the line's end and keeps them as they are.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

void appendLabels(std::string& out, const Labels& labels, std::string_view extraKey = {},
                  std::string_view extraValue = {}) {
  // The extra pair carries a bucket's le, so a histogram without labels of its own still gets
  // braces there.
  if (labels.empty() && extraKey.empty()) return;
  out.push_back('{');
  bool first = true;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v, true);
    out.push_back('"');
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (!extraKey.empty()) one(extraKey, extraValue);
  out.push_back('}');
}

// The fields of /proc/self/stat after the command name.
std::vector<std::string> statFields() {
  auto text = fs::ReadFile("/proc/self/stat");
  std::vector<std::string> out;
  if (!text) return out;
  // The command name may itself hold spaces and parentheses, so splitting starts after the last
  // one. The first entry is then field 3 of the line, and field n sits at index n - 3.
  std::size_t p = text->rfind(')');
  if (p == std::string::npos) return out;
  std::string_view rest = std::string_view(*text).substr(p + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t e = rest.find(' ');
    out.emplace_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  return out;
}

double bootTime() {
  auto text = fs::ReadFile("/proc/stat");
  if (!text) return 0;
  // The newline ties the match to the start of a line; the pattern is 7 characters long, hence p +
  // 7 below. A result of 0 means unknown, and CollectProcess then leaves the start time out.
  std::size_t p = text->find("\nbtime ");
  if (p == std::string::npos) return 0;
  double v = 0;
  std::from_chars(text->data() + p + 7, text->data() + text->size(), v);
  return v;
}

}  // namespace

std::size_t ShardIndex() {
  // Threads take shards in turn, so the 17th shares shard 0 with the first. Sharing costs only
  // contention, as the updates are atomic.
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

std::uint64_t Counter::Value() const {
  std::uint64_t sum = 0;
  for (const auto& s : shards_) sum += s.v.load(std::memory_order_relaxed);
  return sum;
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double secs = static_cast<double>(d.count()) / 1e9;
  // Stops at the first bound not below secs: 3 ms passes 0.001 and 0.0025 and lands at index 2
  // (0.005). 20 s passes all 13 bounds and lands at index 13, the +Inf slot.
  std::size_t i = 0;
  while (i < kDurationBuckets.size() && secs > kDurationBuckets[i]) ++i;
  Shard& s = shards_[ShardIndex()];
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing here, since the unsigned cast would turn it into a huge sum;
  // it still counts in the first bucket.
  s.sumNanos.fetch_add(static_cast<std::uint64_t>(d.count() > 0 ? d.count() : 0),
                       std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot out;
  std::array<std::uint64_t, kDurationBuckets.size() + 1> per{};
  std::uint64_t nanos = 0;
  for (const auto& s : shards_) {
    for (std::size_t i = 0; i < per.size(); ++i) per[i] += s.buckets[i].load(std::memory_order_relaxed);
    nanos += s.sumNanos.load(std::memory_order_relaxed);
  }
  // The count is the buckets' sum, so that the +Inf bucket and _count agree
  // even while updates race with the read.
  std::uint64_t run = 0;
  // Observations of 1 ms, 3 ms and 20 s give 1, 1, then 2 for every bound from 0.005 up, and a
  // count of 3.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    run += per[i];
    out.cumulative[i] = run;
  }
  out.count = run + per.back();
  out.sumSeconds = static_cast<double>(nanos) / 1e9;
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  out_ += name;
  appendLabels(out_, labels);
  out_.push_back(' ');
  appendValue(out_, value);
  out_.push_back('\n');
}

void Exposition::HistogramSamples(std::string_view name, const Labels& labels,
                                  const Histogram::Snapshot& s) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    std::string le;
    appendValue(le, kDurationBuckets[i]);
    out_ += bucket;
    appendLabels(out_, labels, "le", le);
    out_.push_back(' ');
    appendValue(out_, static_cast<double>(s.cumulative[i]));
    out_.push_back('\n');
  }
  out_ += bucket;
  appendLabels(out_, labels, "le", "+Inf");
  out_.push_back(' ');
  appendValue(out_, static_cast<double>(s.count));
  out_.push_back('\n');
  // Sum and count carry the histogram's own labels, without le.
  Sample(std::string(name) + "_sum", labels, s.sumSeconds);
  Sample(std::string(name) + "_count", labels, static_cast<double>(s.count));
}

void Registry::Add(Collector c) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(c));
}

std::string Registry::Render() const {
  // Collectors run on a copy, outside the lock, so a slow one does not hold up Add and one that
  // calls Add does not deadlock. One added meanwhile appears in the next scrape.
  std::vector<Collector> cs;
  {
    std::lock_guard lock(mu_);
    cs = collectors_;
  }
  Exposition e;
  for (const auto& c : cs) c(e);
  return e.Text();
}

Registry& Default() {
  // Built once, even when threads race to the first call, and never deleted, so the reference
  // stays valid while static destructors run.
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->Add(CollectProcess);
    // The counters are read at each scrape, not when the collector is added.
    reg->Add([](Exposition& e) {
      StoreCounters& s = Stores();
      e.Family("palimor_records_written_total", "counter", "Record files written (creates, updates, deletes, applied remote changes).");
      e.Sample("palimor_records_written_total", static_cast<double>(s.recordsWritten.Value()));
      e.Family("palimor_events_appended_total", "counter", "Local change events appended to the replication log, by domain kind.");
      e.Sample("palimor_events_appended_total", {{"kind", "system"}}, static_cast<double>(s.eventsAppendedSystem.Value()));
      e.Sample("palimor_events_appended_total", {{"kind", "app"}}, static_cast<double>(s.eventsAppendedApp.Value()));
      e.Family("palimor_events_applied_total", "counter", "Remote change events taken into the replication log, by domain kind.");
      e.Sample("palimor_events_applied_total", {{"kind", "system"}}, static_cast<double>(s.eventsAppliedSystem.Value()));
      e.Sample("palimor_events_applied_total", {{"kind", "app"}}, static_cast<double>(s.eventsAppliedApp.Value()));
      e.Family("palimor_events_served_total", "counter", "Change events sent in replies to peers' pulls.");
      e.Sample("palimor_events_served_total", static_cast<double>(s.eventsServed.Value()));
    });
    return reg;
  }();
  return *r;
}

StoreCounters& Stores() {
  static StoreCounters* s = new StoreCounters();
  return *s;
}

// Each source is read on its own: when one fails, its families are left out and the rest still
// appear.
void CollectProcess(Exposition& e) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (auto statm = fs::ReadFile("/proc/self/statm")) {
    unsigned long long size = 0, resident = 0;
    // Both numbers are in pages, total size first; 1000 pages of 4096 bytes are reported as
    // 4096000.
    if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) == 2) {
      e.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      e.Sample("process_resident_memory_bytes", static_cast<double>(resident) * static_cast<double>(page));
      e.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      e.Sample("process_virtual_memory_bytes", static_cast<double>(size) * static_cast<double>(page));
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (struct dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    e.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.Sample("process_open_fds", n - 1);  // less the one reading the folder
  }
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    e.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    e.Sample("process_max_fds", static_cast<double>(rl.rlim_cur));
  }
  struct rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // User and system time are added by parts: 1.5 s and 0.75 s give 1 + 1250000 / 1e6 = 2.25.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    e.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    e.Sample("process_cpu_seconds_total", cpu);
  }
  const std::vector<std::string> f = statFields();
  // Field 22 of the stat line (start time in clock ticks since boot) is the
  // 20th after the command name.
  if (f.size() > 19) {
    double ticks = 0;
    std::from_chars(f[19].data(), f[19].data() + f[19].size(), ticks);
    const double boot = bootTime();
    if (boot > 0) {
      e.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
      // With 100 ticks a second, a boot time of 1700000000 and 250 ticks give 1700000002.5.
      e.Sample("process_start_time_seconds", boot + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    }
  }
}

}  // namespace palimor::platform::metrics
