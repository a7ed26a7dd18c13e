#include "platform/cpu/cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace palimor::platform::cpu {
namespace {

// Pinning the calling thread to one core is what a process started under
// taskset sees.
TEST(CPUTest, FollowsTheAffinityMask) {
  cpu_set_t old;
  CPU_ZERO(&old);
  ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
  EXPECT_EQ(Usable(), CPU_COUNT(&old));

  int first = 0;
  while (!CPU_ISSET(first, &old)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(Usable(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof old, &old), 0);
}

// Only the calling thread moves: a pool thread lowering itself must leave
// the request threads beside it as they were.
TEST(CPUTest, LowersOnlyTheCallingThread) {
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int policy = -1;
  int nice = -100;
  bool ok = false;
  std::thread t([&] {
    ok = LowerThisThreadPriority();
    sched_param p{};
    int pol = 0;
    if (::pthread_getschedparam(::pthread_self(), &pol, &p) == 0) policy = pol;
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(nice, 19);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
}  // namespace palimor::platform::cpu
