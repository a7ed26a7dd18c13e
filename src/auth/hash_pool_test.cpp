#include "auth/hash_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "auth/password.h"

namespace palimor::auth {
namespace {

using namespace std::chrono_literals;

// Polls, never a fixed sleep.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Jobs run on the pool's own background-priority threads, never more at once
// than it has threads, and every caller gets its job back done.
TEST(HashPoolTest, RunsJobsOnItsOwnLowPriorityThreads) {
  HashPool pool(HashLimits{2, 100});
  const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  std::atomic<int> running{0}, most{0}, done{0}, onCaller{0}, lowered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      const auto me = std::this_thread::get_id();
      bool ran = false;
      auto r = pool.Run([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (std::this_thread::get_id() == me) ++onCaller;
        if (::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) > callerNice) ++lowered;
        std::this_thread::sleep_for(2ms);  // long enough for the callers to overlap
        --running;
        ran = true;
      });
      EXPECT_TRUE(r.has_value());
      if (ran) ++done;  // Run returned after the job, not before
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(onCaller.load(), 0);
  EXPECT_EQ(lowered.load(), 8);
  EXPECT_LE(most.load(), 2);
}

// A full queue refuses at once, without running the job; the jobs already
// waiting still run, and once they drain the pool takes work again.
TEST(HashPoolTest, FullQueueRefusesWithBusy) {
  HashPool pool(HashLimits{1, 2});
  std::latch release(1);
  std::atomic<int> ran{0};
  std::atomic<bool> blockerStarted{false};
  std::thread blocker([&] {
    EXPECT_TRUE(pool.Run([&] {
      blockerStarted = true;
      release.wait();
      ++ran;
    }));
  });
  ASSERT_TRUE(eventually([&] { return blockerStarted.load(); }));
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&] { EXPECT_TRUE(pool.Run([&] { ++ran; })); });
  }
  ASSERT_TRUE(eventually([&] { return pool.Waiting() == 2; }));

  bool refusedRan = false;
  auto refused = pool.Run([&] { refusedRan = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(Kind::Busy));
  EXPECT_EQ(refused.error().Message(), kErrHashBusy);
  EXPECT_FALSE(refusedRan);

  release.count_down();
  blocker.join();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(pool.Run([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 4);
}

// The process pool is what the password functions use: a hash made there
// checks, and a wrong password does not.
TEST(HashPoolTest, PasswordsHashAndCheckThroughThePool) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2a$10$"));
  auto good = CheckPassword(*hash, "correct horse");
  auto bad = CheckPassword(*hash, "wrong horse");
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(*good);
  EXPECT_FALSE(*bad);
  EXPECT_GE(DefaultHashPool().Threads(), 1);
}

}  // namespace
}  // namespace palimor::auth
