/*
 * Tests the throttle on a hand-driven clock, so waits of many minutes pass without sleeping. Each
 * test advances the fixture's time point, which the throttle reads through the function it was
 * given. One test follows a pair from free failures to the cap and back through a success; the
 * other overfills a small table.
 */
#include "auth/throttle.h"

#include <gtest/gtest.h>

#include <memory>

namespace palimor::auth {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

struct Fixture {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
  LoginThrottle::NowFunc func() const {
    // The lambda holds its own shared pointer to the time point, so later changes to *f.now reach
    // the throttle.
    auto n = now;
    return [n] { return *n; };
  }
};

TEST(LoginThrottleTest, WaitsStartAfterFiveFailuresAndDoubleToTheCap) {
  Fixture f;
  LoginThrottle t(f.func());
  for (int i = 0; i < 4; ++i) {
    t.Failed("alice", "10.0.0.1");
    EXPECT_EQ(t.RetryAfter("alice", "10.0.0.1"), 0s) << "failure " << i + 1;
  }
  t.Failed("alice", "10.0.0.1");
  EXPECT_EQ(t.RetryAfter("alice", "10.0.0.1"), 1s);
  EXPECT_EQ(t.RetryAfter("alice", "10.0.0.2"), 0s) << "another address is not locked out";
  EXPECT_EQ(t.RetryAfter("bob", "10.0.0.1"), 0s) << "another account is not locked out";

  std::chrono::seconds want = 1s;
  // Nine rounds double the wait to 512 s, the tenth reaches 900 s, and the last four show that it
  // stays there.
  for (int i = 0; i < 14; ++i) {
    *f.now += want;
    ASSERT_EQ(t.RetryAfter("alice", "10.0.0.1"), 0s) << "the wait is over";
    t.Failed("alice", "10.0.0.1");
    want = std::min<std::chrono::seconds>(want * 2, 15min);
    EXPECT_EQ(t.RetryAfter("alice", "10.0.0.1"), want);
  }
  EXPECT_EQ(want, 15min);
  // Part of a second left still answers a whole second.
  *f.now += 15min - 500ms;
  EXPECT_EQ(t.RetryAfter("alice", "10.0.0.1"), 1s);

  t.Succeeded("alice", "10.0.0.1");
  EXPECT_EQ(t.RetryAfter("alice", "10.0.0.1"), 0s);
  t.Failed("alice", "10.0.0.1");
  EXPECT_EQ(t.RetryAfter("alice", "10.0.0.1"), 0s) << "a success starts a fresh run";
}

TEST(LoginThrottleTest, ManyPairsForgetTheIdleOnesFirst) {
  Fixture f;
  LoginThrottle t(f.func(), 10);
  for (int i = 0; i < 5; ++i) t.Failed("alice", "10.0.0.1");
  // All 50 steps take 50 ms, well inside alice's 1 s wait. The tenth guess makes 11 pairs, so the
  // nine idle guesses are pruned and alice stays.
  for (int i = 0; i < 50; ++i) {
    *f.now += 1ms;
    t.Failed("guess-" + std::to_string(i), "10.0.0.9");
  }
  EXPECT_LE(t.Pairs(), 11u);
  EXPECT_GT(t.RetryAfter("alice", "10.0.0.1"), 0s) << "a waiting pair keeps its wait";
}

}  // namespace
}  // namespace palimor::auth
