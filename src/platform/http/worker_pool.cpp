#include "platform/http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/cpu/cpu.h"

namespace palimor::platform::http::detail {

namespace {

// A worker spins this long for the next task before it sleeps; under load the
// next request usually comes within it, which saves the wake-up call.
constexpr auto kSpin = std::chrono::microseconds(20);
// More spinners than this only burn CPU the I/O threads need.
constexpr int kMaxSpinners = 1;
// A queued task older than this means every worker is stuck: add one.
constexpr auto kQueueWait = std::chrono::milliseconds(1);
// The monitor parks after this long without a queued task.
constexpr auto kMonitorLinger = std::chrono::milliseconds(200);

void futexWait(std::atomic<std::uint32_t>& word) {
  while (word.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr,
              nullptr, 0);
  }
}

void futexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

WorkerPool::WorkerPool(int maxWorkers)
    : max_(std::max(1, maxWorkers)), eager_(std::clamp(cpu::Usable(), 2, std::max(2, max_))) {
  eager_ = std::min(eager_, max_);
}

void WorkerPool::spawnLocked() {
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  workers_.push_back(std::move(w));
  raw->thread = std::thread([this, raw] { run(raw); });
}

void WorkerPool::Submit(std::function<void()> fn) {
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  if (stop_) return;
  queue_.push_back({now, std::move(fn)});
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    bool sleeping = !w->spinning;
    if (w->spinning) {
      w->spinning = false;
      --spinners_;
    }
    w->ready.store(1, std::memory_order_release);
    lk.unlock();
    if (sleeping) futexWake(w->ready);
    return;
  }
  if (static_cast<int>(workers_.size()) < eager_) {
    spawnLocked();
    return;
  }
  // Every worker is busy: the task waits for the first one to finish, and the
  // monitor steps in if none does soon.
  if (static_cast<int>(workers_.size()) >= max_) return;
  if (!monitor_.joinable()) {
    monitor_ = std::thread([this] { monitor(); });
  } else if (monitorParked_) {
    monitorParked_ = false;
    monitorCv_.notify_one();
  }
}

void WorkerPool::monitor() {
  std::unique_lock lk(mu_);
  auto lastBusy = std::chrono::steady_clock::now();
  while (!stop_) {
    if (monitorParked_) {
      monitorCv_.wait(lk);
      lastBusy = std::chrono::steady_clock::now();
      continue;
    }
    monitorCv_.wait_for(lk, kQueueWait);
    if (stop_) break;
    auto now = std::chrono::steady_clock::now();
    if (queue_.empty()) {
      if (now - lastBusy > kMonitorLinger) monitorParked_ = true;
      continue;
    }
    lastBusy = now;
    if (idle_.empty() && now - queue_.front().since >= kQueueWait &&
        static_cast<int>(workers_.size()) < max_) {
      spawnLocked();
    }
  }
}

void WorkerPool::waitForTask(Worker* w) {
  // Called with w in idle_ and ready == 0.
  bool spin = false;
  {
    std::unique_lock lk(mu_);
    if (w->ready.load(std::memory_order_relaxed) != 0) return;
    if (spinners_ < kMaxSpinners) {
      w->spinning = spin = true;
      ++spinners_;
    }
  }
  if (spin) {
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      if (w->ready.load(std::memory_order_acquire) != 0) return;
      cpuRelax();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock lk(mu_);
    if (w->ready.load(std::memory_order_relaxed) != 0) return;
    w->spinning = false;
    --spinners_;
  }
  futexWait(w->ready);
}

void WorkerPool::run(Worker* w) {
  std::unique_lock lk(mu_);
  while (true) {
    if (stop_) return;
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front().fn);
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // drop what the job holds (the connection) before waiting
      lk.lock();
      continue;
    }
    w->ready.store(0, std::memory_order_relaxed);
    idle_.push_back(w);
    lk.unlock();
    waitForTask(w);
    lk.lock();
  }
}

std::pair<int, int> WorkerPool::Counts() {
  std::lock_guard lk(mu_);
  const int all = static_cast<int>(workers_.size());
  return {all, all - static_cast<int>(idle_.size())};
}

void WorkerPool::Stop() {
  std::vector<std::unique_ptr<Worker>> ws;
  std::deque<Task> dropped;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    ws.swap(workers_);
    idle_.clear();
    dropped.swap(queue_);
    for (auto& w : ws) w->ready.store(1, std::memory_order_release);
    monitorCv_.notify_all();
  }
  for (auto& w : ws) futexWake(w->ready);
  for (auto& w : ws) {
    if (w->thread.joinable()) w->thread.join();
  }
  if (monitor_.joinable()) monitor_.join();
}

}  // namespace palimor::platform::http::detail
