#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"

namespace palimor::platform::fs {

namespace {

// Past this many waiting, the caller closes its own: descriptors stay few
// (beside those the server keeps for files) when the device is slower than
// the writers.
constexpr std::size_t kMaxWaiting = 64;
// A device takes several discards at once: another thread joins while more
// than kPerThread wait for each, up to kMaxThreads.
constexpr std::size_t kPerThread = 4;
constexpr std::size_t kMaxThreads = 8;

class closer {
 public:
  // false: the caller closes fd itself.
  bool Take(int fd) {
    std::unique_lock lock(mu_);
    if (waiting_.size() >= kMaxWaiting) return false;
    waiting_.push_back(fd);
    if (threads_ < kMaxThreads && (threads_ == 0 || waiting_.size() > kPerThread * threads_)) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No thread to be had: the ones there do the work, or the caller.
        if (threads_ == 0) {
          waiting_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    // Stop signals go to the threads that wait for them, whenever this one
    // was started.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !waiting_.empty(); });
      const int fd = waiting_.back();
      waiting_.pop_back();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> waiting_;  // guarded by mu_
  std::size_t threads_ = 0;   // guarded by mu_
};

// Never destroyed: its thread may still run while the process exits.
closer& theCloser() {
  static closer* c = new closer;
  return *c;
}

}  // namespace

void CloseLater(UniqueFd fd) {
  if (!fd) return;
  if (theCloser().Take(fd.get())) (void)fd.release();
}

UniqueFd HoldForCloseLater(const std::string& path) {
  auto fd = Open(path, O_PATH);
  return fd ? std::move(*fd) : UniqueFd();
}

}  // namespace palimor::platform::fs
