/*
 * A bounded byte queue between producer threads and one connection, with its state under mu_. Send
 * and Close wake the connection, which empties the queue through Take. Closing lets queued bytes
 * drain first, while ending is final, and callbacks run after the lock is released.
 */
#include "platform/http/stream.h"

#include <utility>

namespace palimor::platform::http {

bool Stream::Send(std::string_view data) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (ended_ || closing_) return false;
    // Exactly maxQueued_ bytes still fit: with a cap of 65536 and 49152 queued, 16384 more are
    // accepted and 16385 end the stream.
    if (queue_.size() + data.size() > maxQueued_) {
      queue_.clear();
      endLocked(lock);
      return false;
    }
    bool wasEmpty = queue_.empty();
    queue_.append(data);
    if (wasEmpty) wake = wake_;  // a non-empty queue has a wake-up on its way
  }
  if (wake) wake();
  return true;
}

void Stream::Close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return;
    closing_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool Stream::Closed() const {
  std::lock_guard lock(mu_);
  return ended_ || closing_;
}

std::size_t Stream::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Stream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      onClose_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Stream::Attach(std::function<void()> wake) {
  bool pending;
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
    // Bytes may have been queued, or the stream closed, before there was a wake_ to call.
    pending = !queue_.empty() || closing_ || ended_;
  }
  if (pending) wake();
}

bool Stream::Take(std::string& out) {
  std::unique_lock lock(mu_);
  if (ended_) return false;
  if (queue_.empty()) {
    // True with nothing appended means wait for the next wake-up.
    if (!closing_) return true;
    endLocked(lock);
    return false;
  }
  out.append(queue_);
  queue_.clear();
  return true;
}

void Stream::Ended() {
  std::unique_lock lock(mu_);
  if (ended_) return;
  endLocked(lock);
}

// Returns with the lock released, so callers must not touch guarded state afterwards. Callbacks
// may call back into the stream, which would deadlock under mu_.
void Stream::endLocked(std::unique_lock<std::mutex>& lock) {
  ended_ = true;
  auto callbacks = std::move(onClose_);
  onClose_.clear();
  auto wake = std::move(wake_);
  wake_ = nullptr;
  lock.unlock();
  for (auto& fn : callbacks) fn();
  // Lets the connection see the end (a lagging client is cut off).
  if (wake) wake();
}

}  // namespace palimor::platform::http
