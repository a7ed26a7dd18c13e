#pragma once

// Test helper: records the path of every flush the process issues while a
// SyncRecorder lives, so a test can tell that a commit point was flushed.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"

namespace palimor::platform::fs {

class SyncRecorder {
 public:
  SyncRecorder() {
    Clear();
    SetSyncObserver(&record);
  }
  ~SyncRecorder() { SetSyncObserver(nullptr); }
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  std::vector<std::string> Paths() const {
    std::lock_guard lock(state().mu);
    return state().paths;
  }
  // How often path was flushed.
  std::size_t Count(std::string_view path) const {
    std::lock_guard lock(state().mu);
    return static_cast<std::size_t>(std::count(state().paths.begin(), state().paths.end(), path));
  }
  std::size_t Total() const {
    std::lock_guard lock(state().mu);
    return state().paths.size();
  }
  void Clear() {
    std::lock_guard lock(state().mu);
    state().paths.clear();
  }

 private:
  struct shared {
    std::mutex mu;
    std::vector<std::string> paths;
  };
  static shared& state() {
    static shared s;
    return s;
  }
  static void record(std::string_view path) {
    std::lock_guard lock(state().mu);
    state().paths.emplace_back(path);
  }
};

}  // namespace palimor::platform::fs
