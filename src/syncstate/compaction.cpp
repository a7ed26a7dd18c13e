// Compaction of the event logs: an event that a later event of the same
// target supersedes can never win again, so its line goes; so does the
// newest event of a target once its expiry rule says it may.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>

#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/scope/scope.h"
#include "syncstate/manager.h"

namespace palimor::syncstate {

namespace fs = platform::fs;

namespace {

// A failed compaction is tried again no sooner than this.
constexpr auto kRetryAfter = std::chrono::seconds(30);
// Bytes gathered before they are written to the new file.
constexpr std::size_t kWriteBlock = 1024 * 1024;

}  // namespace

void Manager::SetCompactionPolicy(const CompactionPolicy& p) {
  std::lock_guard lock(mu_);
  policy_ = p;
  compactDue_ = true;  // the marks moved: look again
  compactWake_.notify_all();
}

void Manager::SetExpiry(const std::string& domain, const std::string& collection, ExpiredFunc expired) {
  std::lock_guard lock(mu_);
  if (expired) {
    expiry_[{domain, collection}] = std::move(expired);
  } else {
    expiry_.erase({domain, collection});
  }
}

void Manager::startCompactor() {
  // Signals are for the threads that wait for them: the compactor starts
  // with all of them blocked (a thread inherits the mask of its maker).
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  compactor_ = std::jthread([this](std::stop_token stop) { compactorLoop(stop); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Manager::stopCompactor() {
  if (!compactor_.joinable()) return;
  compactor_.request_stop();
  {
    std::lock_guard lock(mu_);  // so the wake cannot fall between its check and its wait
  }
  compactWake_.notify_all();
  compactor_.join();
}

void Manager::noteDeadLocked(logFile& f, std::uint64_t bytes) {
  f.dead += bytes;
  if (!compactDue_ && dueLocked(f)) {
    compactDue_ = true;
    compactWake_.notify_all();
  }
}

bool Manager::dueLocked(const logFile& f) const {
  return f.dead >= policy_.minDeadBytes && f.dead * 100 >= f.size * policy_.deadPercent;
}

bool Manager::hasExpiryLocked(std::uint32_t slot) const {
  for (const auto& [domain, log] : events_) {
    bool anyRule = false;
    for (const auto& [key, fn] : expiry_) anyRule = anyRule || key.first == domain;
    if (!anyRule) continue;
    for (std::uint32_t id = 0; id < log.index.size(); ++id) {
      if (log.index[id].file == slot) return true;
    }
  }
  return false;
}

void Manager::compactorLoop(std::stop_token stop) {
  auto lastSweep = std::chrono::steady_clock::now();
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> retryAt;
  std::unique_lock lock(mu_);
  compactDue_ = true;  // a log may have passed the marks before the stop
  while (!stop.stop_requested()) {
    compactWake_.wait_until(lock, stop, lastSweep + policy_.sweepEvery, [this] { return compactDue_; });
    if (stop.stop_requested()) break;
    const auto now = std::chrono::steady_clock::now();
    const bool sweep = now >= lastSweep + policy_.sweepEvery;
    if (sweep) lastSweep = now;
    compactDue_ = false;
    std::vector<std::uint32_t> slots;
    for (std::uint32_t slot = 0; slot < files_.size(); ++slot) {
      const auto& f = files_[slot];
      if (!f || f->broken) continue;
      if (auto r = retryAt.find(slot); r != retryAt.end() && now < r->second) continue;
      if (dueLocked(*f) || (sweep && f->size > 0 && hasExpiryLocked(slot))) slots.push_back(slot);
    }
    lock.unlock();
    for (std::uint32_t slot : slots) {
      if (stop.stop_requested()) break;
      if (auto r = compactFile(slot); !r) {
        platform::log::Print("syncstate: compact event log: " + r.error().Message());
        retryAt[slot] = std::chrono::steady_clock::now() + kRetryAfter;
      } else {
        retryAt.erase(slot);
      }
    }
    lock.lock();
  }
}

Result<void> Manager::Compact() {
  std::vector<std::uint32_t> slots;
  {
    std::lock_guard lock(mu_);
    for (std::uint32_t slot = 0; slot < files_.size(); ++slot) {
      const auto& f = files_[slot];
      if (f && !f->broken && (f->dead > 0 || hasExpiryLocked(slot))) slots.push_back(slot);
    }
  }
  for (std::uint32_t slot : slots) RETURN_IF_ERROR_RAW(compactFile(slot));
  return {};
}

Result<void> Manager::compactFile(std::uint32_t slot) {
  std::lock_guard one(compactMu_);

  // The live lines as the file stands now; what is appended meanwhile is
  // copied over whole at the end.
  struct keptLine {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    const ExpiredFunc* expired = nullptr;  // the rule to ask, if any
  };
  std::shared_ptr<logFile> old;
  std::uint64_t scanned = 0;  // bytes of old covered by kept
  std::vector<keptLine> kept;
  std::map<std::pair<std::string, std::string>, ExpiredFunc> rules;
  {
    std::lock_guard lock(mu_);
    if (slot >= files_.size() || !files_[slot] || files_[slot]->broken) return {};
    old = files_[slot];
    scanned = old->size;
    rules = expiry_;
    for (const auto& [domain, log] : events_) {
      const internal::LogIndex& index = log.index;
      for (std::uint32_t id = 0; id < index.size(); ++id) {
        const internal::IndexEntry& e = index[id];
        if (e.file != slot || e.offset >= scanned) continue;
        const internal::Target& target = index.TargetAt(e.target);
        if (target.newest != id) continue;  // superseded
        keptLine k{e.offset, e.length, nullptr};
        if (!index.Whole(target) && !rules.empty()) {
          auto r = rules.find({domain, std::string(index.CollectionOf(target, collections_))});
          if (r != rules.end()) k.expired = &r->second;
        }
        kept.push_back(k);
      }
    }
  }
  std::sort(kept.begin(), kept.end(), [](const keptLine& a, const keptLine& b) { return a.offset < b.offset; });

  const std::string tmp = old->path + std::string(kCompactSuffix);
  (void)::unlink(tmp.c_str());
  ASSIGN_OR_RETURN(fs::UniqueFd out, fs::Open(tmp, O_RDWR | O_CREAT | O_EXCL | O_APPEND, fs::kSecretMode),
                   "create compacted log");
  bool renamed = false;
  struct dropTmp {
    const std::string& path;
    const bool& renamed;
    ~dropTmp() {
      if (!renamed) (void)::unlink(path.c_str());
    }
  } cleanup{tmp, renamed};

  // Old offset → new offset of every line that stays, in file order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moved;
  moved.reserve(kept.size());
  std::uint64_t written = 0;
  std::string block;
  block.reserve(kWriteBlock + 64 * 1024);
  std::string in;
  for (std::size_t i = 0; i < kept.size();) {
    // Lines close together are read with one call.
    std::uint64_t end = kept[i].offset + kept[i].length;
    std::size_t j = i + 1;
    while (j < kept.size() && kept[j].offset - end <= 4096 && kept[j].offset + kept[j].length - kept[i].offset <= kWriteBlock) {
      end = kept[j].offset + kept[j].length;
      ++j;
    }
    in.resize(static_cast<std::size_t>(end - kept[i].offset));
    RETURN_IF_ERROR(fs::ReadAt(old->fd.get(), kept[i].offset, in.data(), in.size(), old->path), "read event log");
    for (std::size_t k = i; k < j; ++k) {
      std::string_view line = std::string_view(in).substr(kept[k].offset - kept[i].offset, kept[k].length);
      if (kept[k].expired != nullptr) {
        if (auto e = DecodeEvent(line); e && (*kept[k].expired)(*e)) continue;
      }
      moved.emplace_back(kept[k].offset, written + block.size());
      block.append(line);
      block.push_back('\n');
    }
    if (block.size() >= kWriteBlock) {
      RETURN_IF_ERROR(fs::WriteAll(out.get(), block, tmp), "write compacted log");
      written += block.size();
      block.clear();
    }
    i = j;
  }
  {
    std::lock_guard lock(mu_);
    // Nothing superseded and nothing expired: the file stays as it is.
    if (moved.size() == kept.size() && old->dead == 0) return {};
  }
  RETURN_IF_ERROR(fs::WriteAll(out.get(), block, tmp), "write compacted log");
  written += block.size();
  block.clear();

  // Lines appended meanwhile follow whole, in their order. They are copied
  // without the lock while there are many; the last few with the file
  // sealed.
  const std::uint64_t tailFrom = scanned;
  const std::uint64_t tailAt = written;
  std::uint64_t copied = tailFrom;  // of old, copied up to here
  auto copyTail = [&](std::uint64_t to) -> Result<void> {
    for (; copied < to;) {
      in.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - copied, kWriteBlock)));
      RETURN_IF_ERROR(fs::ReadAt(old->fd.get(), copied, in.data(), in.size(), old->path), "read event log tail");
      RETURN_IF_ERROR(fs::WriteAll(out.get(), in, tmp), "write compacted log");
      copied += in.size();
    }
    return {};
  };
  constexpr std::uint64_t kSealedTail = 64 * 1024;
  for (int round = 0; round < 4; ++round) {
    std::uint64_t to = 0;
    {
      std::lock_guard lock(mu_);
      to = old->size;
    }
    if (to - copied <= kSealedTail) break;
    RETURN_IF_ERROR_RAW(copyTail(to));
  }
  // The bulk is flushed while appends go on.
  RETURN_IF_ERROR(fs::SyncData(out.get(), tmp), "flush compacted log");

  // Marks are held still from here to the swap. Where an offset of the old
  // file lands in the new one: the first kept line at or after it moves
  // there, so every line after a mark stays after it. A new mark is never
  // above the old, so the marks may be written for the new file before it
  // takes the old one's place: a crash in between only sends some events
  // again.
  std::lock_guard marksFile(pushMarksMu_);
  auto translate = [&](std::uint64_t at) {
    if (at >= tailFrom) return at - tailFrom + tailAt;
    auto m = std::lower_bound(moved.begin(), moved.end(), at,
                              [](const auto& p, std::uint64_t off) { return p.first < off; });
    return m == moved.end() ? tailAt : m->second;
  };
  pushMarkMap marks;
  bool marksMoved = false;
  {
    std::lock_guard lock(mu_);
    if (slot >= files_.size() || files_[slot] != old) return {};  // reset or reopened meanwhile
    marks = pushMarks_;
    for (auto& [peer, domains] : marks) {
      for (auto& [domain, offset] : domains) {
        if (domainSlotLocked(domain) != slot) continue;
        const std::uint64_t to = translate(offset);
        marksMoved = marksMoved || to != offset;
        offset = to;
      }
    }
  }
  if (marksMoved) RETURN_IF_ERROR(writePushMarks(marks), "move push marks");

  std::uint64_t tailTo = 0;
  {
    std::lock_guard lock(mu_);
    if (slot >= files_.size() || files_[slot] != old || old->broken) return {};
    old->sealed = true;
    tailTo = old->size;
  }
  auto unseal = [&] {
    {
      std::lock_guard lock(mu_);
      old->sealed = false;
    }
    unsealed_.notify_all();
  };
  platform::ScopeExit unsealOnError(unseal);
  const bool lastLines = tailTo > copied;
  RETURN_IF_ERROR_RAW(copyTail(tailTo));
  if (lastLines) RETURN_IF_ERROR(fs::SyncData(out.get(), tmp), "flush compacted log");
  if (::rename(tmp.c_str(), old->path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", tmp).Wrap("replace event log"));
  }
  renamed = true;
  unsealOnError.Dismiss();

  std::shared_ptr<logFile> next = std::make_shared<logFile>();
  {
    std::lock_guard lock(mu_);
    old->sealed = false;
    unsealed_.notify_all();
    next->path = old->path;
    next->fd = std::move(out);
    next->size = tailAt + (tailTo - tailFrom);
    next->generation = ++generations_;
    // A line of the old file may still wait for its flush: the next one
    // covers it in the new file, and the new file's name.
    next->dirty.store(true, std::memory_order_release);
    next->nameDirty.store(true, std::memory_order_release);
    files_[slot] = next;
    pushMarks_ = std::move(marks);
    ++compactions_;

    for (auto& [domain, log] : events_) {
      internal::LogIndex& index = log.index;
      bool touched = false;
      for (std::uint32_t id = 0; id < index.size() && !touched; ++id) touched = index[id].file == slot;
      if (!touched) continue;
      // Where a line before the tail went, if it stayed.
      auto keptAt = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
        auto m = std::lower_bound(moved.begin(), moved.end(), offset,
                                  [](const auto& p, std::uint64_t off) { return p.first < off; });
        if (m == moved.end() || m->first != offset) return std::nullopt;  // superseded or expired
        return m->second;
      };
      const std::vector<std::uint32_t> renamed = index.Retain(
          [&](std::uint32_t id) {
            const internal::IndexEntry& e = index[id];
            return e.file != slot || e.offset >= tailFrom || keptAt(e.offset).has_value();
          },
          [&](const internal::IndexEntry& e) {
            if (e.file != slot) return e.offset;
            if (e.offset >= tailFrom) return e.offset - tailFrom + tailAt;
            return *keptAt(e.offset);
          });
      for (std::uint32_t id = 0; id < index.size(); ++id) {
        const internal::IndexEntry& e = index[id];
        if (e.file == slot && index.TargetAt(e.target).newest != id) next->dead += e.length + 1;  // superseded since
      }
      std::erase_if(log.arrived, [&](std::uint32_t& id) {
        id = renamed[id];
        return id == internal::kNone;
      });
      if (domainSlotLocked(domain) == slot) {
        log.sinceStart = translate(log.sinceStart);
        if (log.arrivedFrom != ~std::uint64_t{0}) log.arrivedFrom = translate(log.arrivedFrom);
      }
    }
  }
  RETURN_IF_ERROR(fs::SyncDir(eventsDir_), "flush events dir");
  next->nameDirty.store(false, std::memory_order_release);
  return {};
}

}  // namespace palimor::syncstate
