#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace palimor::syncstate {

// Holds writes out while a consistent copy of the home is taken. A change of
// a record and the event that logs it happen inside the gate together; many
// writers are inside at once, and a thread already inside may enter again.
// Closing waits for the writers inside and keeps new ones at the door, so a
// steady stream of writers cannot starve it; it gives up after a time-out,
// so a writer that stays inside long (an app install) delays a backup but
// never stalls the other writers for long.
//
// Writers count themselves in per-thread stripes and take no lock while the
// gate is open, so writes on different cores never meet here.
class WriteGate {
 public:
  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Enter and the Leave that matches it run on the same thread.
  void Enter();
  void Leave();
  // True once no writer is inside; then the gate stays closed until Open.
  // False after timeout, with the gate open again.
  bool TryClose(std::chrono::milliseconds timeout);
  void Open();

  class Scope {
   public:
    explicit Scope(WriteGate& g) : g_(g) { g_.Enter(); }
    ~Scope() { g_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WriteGate& g_;
  };

 private:
  static constexpr std::size_t kStripes = 32;
  struct alignas(64) stripe {
    std::atomic<int> inside{0};  // threads inside, each counted once
  };
  bool emptyLocked() const;
  void wakeCloser();

  std::array<stripe, kStripes> stripes_{};
  std::atomic<bool> closed_{false};  // written under mu_
  std::mutex mu_;
  std::condition_variable cv_;  // closers wait for the last writer, writers for Open
};

}  // namespace palimor::syncstate
