#pragma once

// A bounded hand-over of byte chunks from a producer thread (an HTTP body
// callback) to a consumer (the archive reader), so a download streams into
// the unpacker without the whole body ever sitting in memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive/archive.h"
#include "platform/error/error.h"

namespace palimor::platform::archive {

class ChunkPipe {
 public:
  explicit ChunkPipe(std::size_t capacityBytes = 1 << 20) : capacity_(capacityBytes) {}

  // Producer: blocks while the pipe is full. Returns false once the reader
  // has gone, so the producer can stop its transfer.
  bool Push(std::string_view chunk);
  // Producer: no more chunks; an error makes the reader fail with it.
  void Finish(std::optional<Error> err = std::nullopt);

  // Consumer: the next chunk (true), the end (false) or the producer's error.
  Result<bool> Pop(std::string& chunk);
  // Consumer: stop reading; a blocked or later Push returns false.
  void CloseReader();

  // A ChunkSource reading from this pipe; the pipe must outlive it.
  ChunkSource Source();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t bytes_ = 0;          // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  bool readerClosed_ = false;      // guarded by mu_
  std::optional<Error> err_;       // guarded by mu_
  const std::size_t capacity_;
};

}  // namespace palimor::platform::archive
