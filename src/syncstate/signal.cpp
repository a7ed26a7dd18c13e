/*
 * Passes a single pending flag from notifiers to a taker: Notify sets it and wakes one waiter, and
 * whichever call takes the message clears it.
 */
#include "syncstate/signal.h"

namespace palimor::syncstate {

void Signal::Notify() {
  if (pending_.load(std::memory_order_acquire)) return;
  {
    // Without the lock the flag could be set between a waiter's check and its sleep, and that
    // wake-up would be lost.
    std::lock_guard lock(mu_);
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  }
  cv_.notify_one();
}

bool Signal::TryTake() { return pending_.exchange(false, std::memory_order_acq_rel); }

bool Signal::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return pending_.load(std::memory_order_acquire); })) return false;
  pending_.store(false, std::memory_order_release);
  return true;
}

bool Signal::WaitFor(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, timeout, [this] { return pending_.load(std::memory_order_acquire); })) {
    return false;
  }
  pending_.store(false, std::memory_order_release);
  return true;
}

}  // namespace palimor::syncstate
