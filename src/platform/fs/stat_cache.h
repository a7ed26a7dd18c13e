#pragma once

// What was read from small files, kept while a stat of the path still shows
// the same file: a repeat read costs one stat instead of open, read and close.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace palimor::platform::fs {

// Same device, inode, size, mode and modification and change times.
bool SameFile(const struct stat& a, const struct stat& b);
// Whether both times of st are older than the settle window (1 s): a file
// rewritten within the clock's granularity of a read could keep equal times,
// so only files that have not changed for a while are kept.
bool SettledFile(const struct stat& st);
// Tests set 0 to keep the files they have just written.
void SetStatCacheSettleForTest(std::int64_t nanoseconds);

template <class T>
class StatCache {
 public:
  using Value = std::shared_ptr<const T>;
  StatCache(std::size_t maxEntries, std::size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // The value kept for path when st shows the file it was read from.
  Value Find(const std::string& path, const struct stat& st) {
    std::lock_guard lk(mu_);
    auto it = map_.find(path);
    if (it == map_.end()) return nullptr;
    if (!SameFile(it->second.st, st)) {
      bytes_ -= it->second.bytes;
      map_.erase(it);
      return nullptr;
    }
    return it->second.value;
  }

  // Keeps v, read from path after st was taken; bytes is what it costs.
  void Put(const std::string& path, const struct stat& st, Value v, std::size_t bytes) {
    if (!SettledFile(st) || bytes > maxBytes_) return;
    std::lock_guard lk(mu_);
    if (auto it = map_.find(path); it != map_.end()) {
      bytes_ -= it->second.bytes;
      map_.erase(it);
    }
    if (map_.size() >= maxEntries_ || bytes_ + bytes > maxBytes_) {
      // Rare (more distinct files than fit): start over rather than track use.
      map_.clear();
      bytes_ = 0;
    }
    map_.emplace(path, Entry{st, std::move(v), bytes});
    bytes_ += bytes;
  }

 private:
  struct Entry {
    struct stat st{};
    Value value;
    std::size_t bytes = 0;
  };
  const std::size_t maxEntries_;
  const std::size_t maxBytes_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;  // guarded by mu_
  std::size_t bytes_ = 0;                       // guarded by mu_
};

}  // namespace palimor::platform::fs
