#include "platform/cpu/cpu.h"

#include <sched.h>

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

}  // namespace
}  // namespace palimor::platform::cpu
