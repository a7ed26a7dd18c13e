#include "syncstate/signal.h"

namespace palimor::syncstate {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

bool Signal::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Signal::WaitFor(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace palimor::syncstate
