#include "platform/cpu/cpu.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace palimor::platform::cpu {

int Usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool LowerThisThreadPriority() {
  // The lowest nice value: on a contended core the thread still gets about
  // one part in seventy, and a request thread that wakes there runs first.
  // (nice 10 left request replies measurably slower under logins.)
  constexpr int kNice = 19;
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
