#include "syncstate/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/scope/scope.h"

namespace palimor::syncstate {
namespace {

using namespace std::chrono_literals;

// Writers on many threads go in and out without pause while a closer closes
// the gate again and again: each time it reports closed, nobody is inside and
// nobody gets in until it opens, and every writer gets through in the end.
TEST(WriteGateTest, ClosedGateHoldsEveryWriterOut) {
  WriteGate gate;
  constexpr int kWriters = 12;
  std::atomic<int> inside{0};
  std::atomic<long> entries{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  // A failed check leaves the gate open and the writers stopping.
  platform::ScopeExit finish([&] {
    stop = true;
    gate.Open();
  });
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        WriteGate::Scope in(gate);
        inside.fetch_add(1);
        entries.fetch_add(1);
        {
          WriteGate::Scope again(gate);  // nested entries count once
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Let the writers run between closes.
    const long before = entries.load();
    while (entries.load() < before + 50) std::this_thread::yield();
    ASSERT_TRUE(gate.TryClose(10s)) << "round " << round;
    const long held = entries.load();
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(inside.load(), 0) << "round " << round;
      if (i % 100 == 0) std::this_thread::yield();
    }
    ASSERT_EQ(entries.load(), held) << "a writer got in while closed, round " << round;
    gate.Open();
  }
  stop = true;
  writers.clear();
}

}  // namespace
}  // namespace palimor::syncstate
