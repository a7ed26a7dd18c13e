#pragma once

// Waiting for a condition in tests: poll it until it holds or the time is up,
// never a fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace palimor::testutil {

// How many times longer a deadline is in this build. A sanitizer build runs
// several times slower, and more so on a loaded machine; a deadline only
// bounds a hang, so a passing wait ends as early as before.
#ifdef PALIMOR_TEST_SANITIZED
inline constexpr int kPatience = 4;
#else
inline constexpr int kPatience = 1;
#endif

inline std::chrono::milliseconds Patient(std::chrono::milliseconds d) { return d * kPatience; }

// True as soon as cond() holds; cond() once more at the deadline.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + Patient(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace palimor::testutil
