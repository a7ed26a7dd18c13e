#include "platform/cpu/cpu.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace palimor::platform::cpu {

int Usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void RunShared(std::size_t helpers, const std::function<void()>& work) {
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others share the work
    }
  }
  work();
}

namespace {

// The kernel's struct sched_attr, which the C library does not declare.
struct schedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the fair policies: the slice asked for, in ns
  std::uint64_t deadline;
  std::uint64_t period;
};

}  // namespace

bool LowerThisThreadPriority() {
  // The lowest nice value: on a contended core the thread still gets about
  // one part in seventy. (At nice 10 request replies were still measurably
  // slower under logins.)
  constexpr int kNice = 19;
  // A long slice: where the scheduler lets a thread with a shorter slice
  // preempt at once (the deadline-based one), every ordinary thread waking on
  // this core does so instead of waiting for this one's slice to run out.
  // Older kernels ignore the field.
  constexpr std::uint64_t kSliceNs = 100'000'000;
  // Not the idle policy: its threads spread over every core, so that each
  // request thread's wake-up lands beside a hash, and GETs beside continuous
  // logins had a higher p99 (with half the logins per second) than here,
  // where the hashes keep to a few cores and requests to the others.
  schedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_BATCH;
  attr.nice = kNice;
  attr.runtime = kSliceNs;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return true;
  // Refused (a kernel without the call, or one that rejects the slice): the
  // policy and the nice value one at a time.
  sched_param none{};
  bool ok = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none) == 0;
  // On Linux the nice value belongs to the thread named by its id.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now < kNice) ok = ::setpriority(PRIO_PROCESS, tid, kNice) == 0 && ok;
  return ok;
}

}  // namespace palimor::platform::cpu
