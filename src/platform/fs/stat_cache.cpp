/*
 * Judges from stat data alone whether a file is unchanged and whether it has rested long enough to
 * be cached, with the required wait held in one process-wide atomic.
 */
#include "platform/fs/stat_cache.h"

#include <ctime>

namespace palimor::platform::fs {

namespace {

std::atomic<std::int64_t> settleNs{1'000'000'000};

std::int64_t nanos(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         nanos(a.st_mtim) == nanos(b.st_mtim) && nanos(a.st_ctim) == nanos(b.st_ctim);
}

bool SettledFile(const struct stat& st) {
  timespec now{};
  // Without a clock reading the file counts as unsettled, so StatCache::Put simply does not keep
  // it.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::int64_t limit = nanos(now) - settleNs.load(std::memory_order_relaxed);
  return nanos(st.st_mtim) <= limit && nanos(st.st_ctim) <= limit;
}

void SetStatCacheSettleForTest(std::int64_t nanoseconds) {
  settleNs.store(nanoseconds, std::memory_order_relaxed);
}

}  // namespace palimor::platform::fs
