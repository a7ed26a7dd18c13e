#pragma once

// A clock that moves only when the test says so, for expiry and back-off
// decisions; copies share one time. C is the clock whose time points the
// code under test reads (system_clock for stored times, steady_clock for
// intervals).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace palimor::testutil {

template <class C>
class FakeClock {
 public:
  using TimePoint = typename C::time_point;

  explicit FakeClock(TimePoint start = C::now()) : now_(std::make_shared<std::atomic<TimePoint>>(start)) {}

  // What the code under test calls for the time.
  std::function<TimePoint()> Func() const {
    return [n = now_] { return n->load(); };
  }
  TimePoint Now() const { return now_->load(); }
  void Set(TimePoint t) const { now_->store(t); }
  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> d) const {
    TimePoint t = now_->load();
    while (!now_->compare_exchange_weak(t, t + std::chrono::duration_cast<typename C::duration>(d))) {
    }
  }

 private:
  std::shared_ptr<std::atomic<TimePoint>> now_;
};

}  // namespace palimor::testutil
