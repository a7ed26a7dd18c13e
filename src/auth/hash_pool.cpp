#include "auth/hash_pool.h"

#include <pthread.h>

#include <algorithm>

#include "platform/cpu/cpu.h"

namespace palimor::auth {

// One caller's job; it lives on the caller's stack until done is set.
struct HashPool::call {
  const std::function<void()>* job;
  bool done = false;  // guarded by mu_
  std::condition_variable cv;
};

HashPool::HashPool(HashLimits limits) {
  int n = limits.threads > 0 ? limits.threads : std::max(1, platform::cpu::Usable() / 2);
  maxWaiting_ = limits.maxWaiting > 0 ? limits.maxWaiting
                                      : std::max<std::size_t>(64, 16 * static_cast<std::size_t>(n));
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

Result<void> HashPool::Run(const std::function<void()>& job) {
  call c{&job, false, {}};
  std::unique_lock lk(mu_);
  if (stop_ || queue_.size() >= maxWaiting_) {  // stopped: no thread would ever take it
    ++refused_;
    return Fail(Error::New(std::string(kErrHashBusy), Kind::Busy));
  }
  queue_.push_back(&c);
  cv_.notify_one();
  c.cv.wait(lk, [&] { return c.done; });
  return {};
}

std::size_t HashPool::Waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::uint64_t HashPool::Refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

void HashPool::loop() {
  ::pthread_setname_np(::pthread_self(), "palimor-hash");  // for top -H and the like
  (void)platform::cpu::LowerThisThreadPriority();  // refused: hashes still run, at normal priority
  std::unique_lock lk(mu_);
  while (true) {
    // Queued jobs run even when stopping: their callers are waiting.
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    call* c = queue_.front();
    queue_.pop_front();
    lk.unlock();
    (*c->job)();
    lk.lock();
    c->done = true;
    c->cv.notify_one();
  }
}

namespace {

std::mutex limitsMu;
HashLimits limitsSet;  // guarded by limitsMu

}  // namespace

void SetHashLimits(HashLimits limits) {
  std::lock_guard lk(limitsMu);
  limitsSet = limits;
}

HashPool& DefaultHashPool() {
  // Never destroyed: a request may still be hashing while the process exits.
  static HashPool* pool = [] {
    std::lock_guard lk(limitsMu);
    return new HashPool(limitsSet);
  }();
  return *pool;
}

}  // namespace palimor::auth
