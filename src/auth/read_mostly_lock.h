#pragma once

// A reader-writer lock for tables read on every request and written rarely.
// One std::shared_mutex serialises all readers on its counter's cache line;
// here each reader takes one of several shared_mutexes (fixed per thread),
// and a writer takes all of them in order, so readers never share a line
// and writers still exclude everyone.

#include <array>
#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace palimor::auth {

class ReadMostlyLock {
 public:
  void lock() {
    for (auto& s : stripes_) s.mu.lock();
  }
  void unlock() {
    for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) it->mu.unlock();
  }
  void lock_shared() { stripes_[threadStripe()].mu.lock_shared(); }
  void unlock_shared() { stripes_[threadStripe()].mu.unlock_shared(); }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) stripe {
    std::shared_mutex mu;
  };
  // Fixed for the life of a thread, so unlock_shared finds the stripe lock_shared took.
  static std::size_t threadStripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return index;
  }
  std::array<stripe, kStripes> stripes_;
};

}  // namespace palimor::auth
