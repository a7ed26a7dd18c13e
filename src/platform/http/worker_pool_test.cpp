/*
 * Runs WorkerPool with real threads and checks that tasks submitted concurrently all run, that
 * blocked tasks make it grow to its cap, and that Stop waits for a running task. Promises hold
 * tasks inside a worker until the test lets them go, and atomics count what ran.
 */
#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace palimor::platform::http::detail {
namespace {

// Polls until done() holds or five seconds pass.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(WorkerPoolTest, RunsEveryTaskFromManyThreads) {
  WorkerPool pool(8);
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) pool.Submit([&] { ++ran; });
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == 2000; })) << ran.load();
}

// Blocked tasks make the pool grow, up to its cap: with every worker stuck,
// the next tasks wait for one to come free.
TEST(WorkerPoolTest, GrowsPastBlockedTasksUpToTheCap) {
  constexpr int kCap = 6;
  // Ten tasks for six workers, so four must still be queued when the pool is full.
  constexpr int kTasks = kCap + 4;
  WorkerPool pool(kCap);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> active{0}, most{0}, done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&, released] {
      int now = ++active;
      // A failed exchange reloads m, so the loop ends once this task's count is stored or another
      // task has recorded one at least as high.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      released.wait();
      --active;
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] { return active.load() == kCap; })) << active.load();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done.load() == kTasks; })) << done.load();
  // Checked after all ten tasks are done, so it also covers the four that ran late.
  EXPECT_EQ(most.load(), kCap);
}

TEST(WorkerPoolTest, StopWaitsForRunningTasksAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  WorkerPool pool(2);
  pool.Submit([&, released] {
    entered.count_down();
    released.wait();
    ++ran;
  });
  // Without this wait Stop could drop the task while it was still queued, and ran would stay 0.
  entered.wait();
  std::thread stopper([&] { pool.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);  // Stop returned only after the task ended
  // Submit returns early once the pool is stopped; had the task run, ran would be 1001. The second
  // Stop finds no workers left to join.
  pool.Submit([&] { ran += 1000; });
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace palimor::platform::http::detail
