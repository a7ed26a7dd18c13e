#pragma once

// A wake-up queue of capacity one: any number of notifications before the
// next take collapse into a single pending message.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace palimor::syncstate {

class Signal {
 public:
  // Never blocks; a pending message absorbs the new one.
  void Notify();
  // Takes the pending message if there is one.
  bool TryTake();
  // Waits for a message and takes it; false when stop was requested first.
  bool Wait(std::stop_token stop);
  // As Wait, but also false when timeout passes without a message.
  bool WaitFor(std::stop_token stop, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Set under mu_ when a waiter may need waking; a notifier that finds it
  // set already has nothing to do, so writers seldom meet here.
  std::atomic<bool> pending_{false};
};

}  // namespace palimor::syncstate
