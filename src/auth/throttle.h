#pragma once

// Failed-login throttling per (username, client address) pair: after a run of
// failures the pair waits, and each further failure doubles the wait. Keyed
// by the pair so that an attacker's guesses never lock the owner out from
// another address.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace palimor::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kMaxWait{15 * 60};
  // Beyond this many pairs, pairs that are not waiting are forgotten first.
  static constexpr std::size_t kMaxPairs = 100000;

  explicit LoginThrottle(NowFunc now = Clock::now, std::size_t maxPairs = kMaxPairs);

  // Zero when the pair may try now, otherwise the whole seconds (at least 1)
  // it must still wait.
  std::chrono::seconds RetryAfter(std::string_view username, std::string_view client);
  void Failed(std::string_view username, std::string_view client);
  void Succeeded(std::string_view username, std::string_view client);
  std::size_t Pairs() const;

 private:
  struct entry {
    int failures = 0;
    std::chrono::seconds wait{0};  // the last wait imposed
    Clock::time_point until{};     // end of the current wait
    Clock::time_point last{};      // last failure
  };
  static std::string key(std::string_view username, std::string_view client);
  void pruneLocked(Clock::time_point now);

  const NowFunc now_;
  const std::size_t maxPairs_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> pairs_;  // guarded by mu_
};

}  // namespace palimor::auth
