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
  // nice 10 weighs about a tenth of an ordinary thread: far enough below for
  // a waking thread to preempt at once, not so far that the work starves on
  // a machine whose cores are all busy.
  constexpr int kNice = 10;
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
