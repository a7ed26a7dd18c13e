/*
 * Counts failed logins per username and client and turns a run of them into a growing wait.
 * RetryAfter reads the wait without changing it, Failed extends it, and Succeeded erases the pair
 * so the next failure starts a new run. They share one map under one mutex, which Failed still
 * holds while it prunes.
 */
#include "auth/throttle.h"

#include <algorithm>
#include <vector>

namespace palimor::auth {

LoginThrottle::LoginThrottle(NowFunc now, std::size_t maxPairs)
    : now_(now ? std::move(now) : NowFunc(Clock::now)), maxPairs_(std::max<std::size_t>(maxPairs, 1)) {}

std::string LoginThrottle::key(std::string_view username, std::string_view client) {
  // The length prefix keeps "a\0b" + "c" apart from "a" + "b\0c".
  std::string k = std::to_string(username.size());
  // "ab" with "c" gives "2:abc", while "a" with "bc" gives "1:abc".
  k += ':';
  k += username;
  k += client;
  return k;
}

std::chrono::seconds LoginThrottle::RetryAfter(std::string_view username, std::string_view client) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = pairs_.find(key(username, client));
  if (it == pairs_.end() || now >= it->second.until) return std::chrono::seconds{0};
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  return std::max(left, std::chrono::seconds{1});
}

void LoginThrottle::Failed(std::string_view username, std::string_view client) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  const std::string k = key(username, client);
  auto [it, inserted] = pairs_.try_emplace(k);
  if (inserted && pairs_.size() > maxPairs_) {
    pruneLocked(now);
    // The new entry is not waiting yet, so the prune erased it and left the iterator dangling; it
    // must be inserted again before use.
    it = pairs_.try_emplace(k).first;
  }
  entry& e = it->second;
  e.last = now;
  if (++e.failures < kFreeFailures) return;
  // Failure 5 waits 1 s, failure 6 waits 2 s, failure 14 waits 512 s, and from failure 15 on the
  // cap of 900 s holds. An expired wait does not reset the count.
  e.wait = e.wait.count() == 0 ? kFirstWait : std::min(e.wait * 2, kMaxWait);
  e.until = now + e.wait;
}

void LoginThrottle::Succeeded(std::string_view username, std::string_view client) {
  std::lock_guard lock(mu_);
  pairs_.erase(key(username, client));
}

std::size_t LoginThrottle::Pairs() const {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

void LoginThrottle::pruneLocked(Clock::time_point now) {
  // Pairs that are not waiting go first: forgetting them costs an attacker's
  // guesses a fresh run, never a locked pair its lock.
  std::erase_if(pairs_, [&](const auto& kv) { return now >= kv.second.until; });
  if (pairs_.size() <= maxPairs_) return;
  // Still too many: drop the oldest half by last failure.
  std::vector<Clock::time_point> lasts;
  lasts.reserve(pairs_.size());
  for (const auto& [k, e] : pairs_) lasts.push_back(e.last);
  auto mid = lasts.begin() + static_cast<std::ptrdiff_t>(lasts.size() / 2);
  std::nth_element(lasts.begin(), mid, lasts.end());
  const Clock::time_point cut = *mid;
  // With 11 waiting pairs the cut is the sixth oldest time, so up to five go; pairs level with the
  // cut stay.
  std::erase_if(pairs_, [&](const auto& kv) { return kv.second.last < cut; });
}

}  // namespace palimor::auth
