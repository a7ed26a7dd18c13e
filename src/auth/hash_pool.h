#pragma once

// Password hashing on threads of its own. bcrypt burns a core for tens of
// milliseconds per call: run on the request workers, a few logins would
// take the cores every other request needs. Here a fixed number of
// background-priority threads do the hashing, so request threads preempt
// them, and a bounded queue turns a flood of logins into quick refusals
// instead of a growing pile of blocked requests.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error/error.h"

namespace palimor::auth {

inline constexpr std::string_view kErrHashBusy = "too many password checks waiting";

struct HashLimits {
  int threads = 0;             // 0: half the usable cores, at least 1
  std::size_t maxWaiting = 0;  // 0: 16 per thread, at least 64
};

class HashPool {
 public:
  explicit HashPool(HashLimits limits = {});
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Runs job on a pool thread and returns when it has run. When maxWaiting
  // jobs already wait for a thread, fails at once with kErrHashBusy
  // (Kind::Busy) and job never runs.
  Result<void> Run(const std::function<void()>& job);

  int Threads() const { return static_cast<int>(threads_.size()); }
  std::size_t MaxWaiting() const { return maxWaiting_; }
  // Jobs waiting for a thread now, and those refused since the start.
  std::size_t Waiting() const;
  std::uint64_t Refused() const;

 private:
  struct call;
  void loop();

  std::size_t maxWaiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<call*> queue_;  // guarded by mu_
  bool stop_ = false;        // guarded by mu_
  std::uint64_t refused_ = 0;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// The process's pool, which HashPassword and CheckPassword use. The limits
// take effect if set before the first hash; later calls change nothing.
void SetHashLimits(HashLimits limits);
HashPool& DefaultHashPool();

}  // namespace palimor::auth
