#include "platform/cpu/cpu.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

bool LowerThisThreadPriority() {
  const auto tid = static_cast<id_t>(::gettid());
  // The nice value first, while the policy still takes it: it is what
  // remains if the idle policy is refused.
  constexpr int kNice = 19;
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  bool niced = errno == 0 && (now >= kNice || ::setpriority(PRIO_PROCESS, tid, kNice) == 0);
  // The idle policy, not the batch one: a core running only idle-policy
  // threads counts as idle when the scheduler places a waking thread, and
  // yields to it at once. Under the batch policy the cores busy hashing
  // counted as busy, and request threads were crowded onto the rest.
  sched_param none{};
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0) return true;
  // Refused (a kernel without the idle policy): the batch policy at the nice value.
  return ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none) == 0 && niced;
}

}  // namespace palimor::platform::cpu
