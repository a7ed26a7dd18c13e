#pragma once

// The threads that run request handlers. Free of network library types.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace palimor::platform::http::detail {

// Runs handlers. Up to one worker per CPU is started on demand; beyond that a
// task waits in the queue, which lets busy workers take the next task without
// a wake-up call. A monitor adds a worker (up to the cap) whenever the oldest
// queued task has waited a millisecond, so handlers that block (file I/O,
// bcrypt, outbound calls) never hold up unrelated requests for long.
// An idle worker spins briefly for the next task before it sleeps on a futex.
class WorkerPool {
 public:
  explicit WorkerPool(int maxWorkers);
  ~WorkerPool() { Stop(); }
  void Submit(std::function<void()> fn);
  void Stop();
  // Threads, and those running a task now (for metrics).
  std::pair<int, int> Counts();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<std::uint32_t> ready{0};  // woken (task queued or stop); futex word
    bool spinning = false;                // guarded by mu_
  };
  struct Task {
    std::chrono::steady_clock::time_point since;
    std::function<void()> fn;
  };
  void run(Worker* w);
  void waitForTask(Worker* w);
  void spawnLocked();
  void monitor();
  std::mutex mu_;
  std::condition_variable monitorCv_;
  std::deque<Task> queue_;                        // guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;                     // guarded by mu_, waiting for ready
  int spinners_ = 0;                              // guarded by mu_
  bool stop_ = false;                             // guarded by mu_
  bool monitorParked_ = false;                    // guarded by mu_
  std::thread monitor_;                           // started with the first queued task
  int max_;
  int eager_;  // workers started without waiting
};

}  // namespace palimor::platform::http::detail
