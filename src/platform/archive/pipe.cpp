/*
 * Passes chunks between two threads under one mutex; producer and consumer wait on the same
 * condition variable, so each state change wakes all waiters and each rechecks its own condition.
 */
#include "platform/archive/pipe.h"

#include <utility>

namespace palimor::platform::archive {

bool ChunkPipe::Push(std::string_view chunk) {
  std::unique_lock lock(mu_);
  // One chunk larger than the capacity still passes once the queue is empty.
  cv_.wait(lock, [&] { return readerClosed_ || bytes_ == 0 || bytes_ + chunk.size() <= capacity_; });
  if (readerClosed_) return false;
  if (chunk.empty()) return true;
  queue_.emplace_back(chunk);
  bytes_ += chunk.size();
  cv_.notify_all();
  return true;
}

void ChunkPipe::Finish(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  finished_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

Result<bool> ChunkPipe::Pop(std::string& chunk) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || finished_; });
  // Queued chunks go out before finished_ or err_ matters, so a Finish right after a Push loses no
  // data.
  if (!queue_.empty()) {
    chunk = std::move(queue_.front());
    queue_.pop_front();
    // The moved-to chunk supplies the size, as the queue's front is gone.
    bytes_ -= chunk.size();
    cv_.notify_all();
    return true;
  }
  if (err_) return Fail(*err_);
  return false;
}

void ChunkPipe::CloseReader() {
  std::lock_guard lock(mu_);
  readerClosed_ = true;
  queue_.clear();
  bytes_ = 0;
  cv_.notify_all();
}

ChunkSource ChunkPipe::Source() {
  return [this](std::string& chunk) { return Pop(chunk); };
}

}  // namespace palimor::platform::archive
