// Reading the event logs into the index at start. A large file is split into
// parts scanned by threads of their own (each line's index entry, its
// target's key and hash, its UUID's hash); the parts then meet the domain's
// targets and order in file order on this thread, and its entry array and
// seen set on another behind it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/cpu/cpu.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "syncstate/manager.h"

namespace palimor::syncstate {

namespace fs = platform::fs;

namespace {

constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// Logs are read in blocks of this size into one buffer, so that each line is
// scanned while its block is still in the core's cache.
constexpr std::size_t kReadBlock = 256 * 1024;
// A file is scanned in parts of this size, by at most this many threads
// beside the one that merges them.
constexpr std::uint64_t kPartBytes = 1024 * 1024;
constexpr std::size_t kMaxScanners = 6;
constexpr std::size_t kPartsPerScanner = 3;

// A line without its line feed (and the carriage return before it), or
// nothing when it is blank.
std::optional<std::string_view> contentOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line.front() == '{') return line;  // the usual line, never blank
  if (platform::text::TrimSpace(line).empty()) return std::nullopt;
  return line;
}

// The index fields of a line: read straight from the text when it has the
// writer's layout, else from the whole decoded event (kept in holder).
Result<EventLineFields> fieldsOf(std::string_view line, Event& holder) {
  if (auto f = ScanEventLine(line)) return *f;
  ASSIGN_OR_RETURN_RAW(holder, DecodeEvent(line));
  return EventLineFields{holder.Domain, holder.Collection, holder.RecordID, holder.NodeID, holder.UUID,
                         holder.Lamport};
}

}  // namespace

// An uninitialised byte buffer that keeps a partial line at its front while
// the next block is read behind it; zero-filling it would cost as much as
// reading into it. A thread keeps one for all its parts: one a part would
// be mapped and faulted in anew each time, under the lock that the other
// threads' faults wait on.
class Manager::readBuffer {
 public:
  explicit readBuffer(std::size_t cap) : data_(new char[cap]), cap_(cap) {}
  char* data() { return data_.get(); }
  std::size_t capacity() const { return cap_; }
  void grow(std::size_t cap, std::size_t keep) {
    std::unique_ptr<char[]> next(new char[cap]);
    std::copy_n(data_.get(), keep, next.get());
    data_ = std::move(next);
    cap_ = cap;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
};

// What one thread scanned of its part of a file: the lines that start in it.
struct Manager::scannedPart {
  // Lines of one domain in a row.
  struct run {
    std::string domain;
    std::size_t from = 0, to = 0;  // in lines
    std::uint64_t lamport = 0;     // the highest
    domainLog* log = nullptr;  // set by the merge
  };
  // Per line: its entry (target not yet set; an odd UUID's idLo numbers
  // odd), its target's key (a text key's in keyText) and its UUID's hash,
  // the hashes not yet masked.
  std::vector<internal::IndexEntry> entries;
  std::vector<internal::TargetKey> keys;
  std::vector<std::uint32_t> uuidHashes;
  std::vector<std::string> odd;  // UUIDs not in canonical form
  std::string keyText;
  std::vector<run> runs;
  std::optional<std::uint64_t> tornAt;
  bool missingNewline = false;
  Result<void> status;
  // Where the part is: scanned, merged, its entries and UUIDs taken in;
  // guarded by the load's mutex.
  bool scanned = false;
  bool merged = false;
  bool followed = false;
};

Result<void> Manager::loadEvents() {
  ASSIGN_OR_RETURN(auto names, fs::ReadDirNames(eventsDir_), "read events dir");
  for (const auto& name : names) {
    std::string path = fs::Join(eventsDir_, name);
    if (fs::IsDir(path)) continue;
    if (name.ends_with(kCompactSuffix)) {
      // A compaction cut short: the log it was made from is still whole.
      (void)::unlink(path.c_str());
      continue;
    }
    auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot) != ".jsonl") continue;
    RETURN_IF_ERROR_RAW(loadFile(path));
  }
  for (auto& [domain, log] : events_) {
    indexLoaded(log);
    // Every line so far came before this start.
    if (const auto slot = domainSlotLocked(domain)) log.sinceStart = log.arrivedFrom = files_[*slot]->size;
  }
  return {};
}

std::uint32_t Manager::internNodeShared(std::string_view id) {
  std::lock_guard lock(internMu_);
  return nodes_.Intern(id);
}

std::uint32_t Manager::internCollectionShared(std::string_view name) {
  std::lock_guard lock(internMu_);
  return collections_.Intern(name);
}

// Scans the lines that start in [from, to) of the file; the last one may end
// past to. A part that starts inside a line skips to the next.
void Manager::scanPart(int fd, const std::string& path, std::uint32_t slot, std::uint64_t from, std::uint64_t to,
                       scannedPart& out, readBuffer& buf) {
  auto tooLong = [&path] {
    return Fail(Error::New("event line longer than " + std::to_string(kMaxLine) + " bytes in " + path)
                    .Wrap("scan events"));
  };
  Event holder;
  // Names met so far, so the shared tables are asked once per name.
  struct names {
    std::vector<std::pair<std::string, std::uint32_t>> met;
    std::uint32_t last = internal::kNone;
    std::uint32_t number(std::string_view name, Manager& m, bool node) {
      if (last != internal::kNone && met[last].first == name) return met[last].second;
      for (std::uint32_t i = 0; i < met.size(); ++i) {
        if (met[i].first == name) return met[last = i].second;
      }
      met.emplace_back(std::string(name), node ? m.internNodeShared(name) : m.internCollectionShared(name));
      last = static_cast<std::uint32_t>(met.size() - 1);
      return met[last].second;
    }
  };
  names nodes, collections;
  bool reserved = false;
  auto take = [&](std::uint64_t offset, std::string_view text) -> Result<void> {
    auto f = fieldsOf(text, holder);
    if (!f) return Fail(f.error().Wrap("decode event in " + path));
    if (!reserved) {
      // Sized for the whole part at once, by its first line's length;
      // memory reserved but never used is never touched, so costs nothing.
      reserved = true;
      const auto lines = static_cast<std::size_t>((to - from) / (text.size() + 1) * 5 / 4 + 16);
      out.entries.reserve(lines);
      out.keys.reserve(lines);
      out.uuidHashes.reserve(lines);
    }
    if (out.runs.empty() || f->Domain != out.runs.back().domain) {
      out.runs.push_back({std::string(f->Domain), out.entries.size(), out.entries.size(), 0});
    }
    scannedPart::run& r = out.runs.back();
    r.lamport = std::max(r.lamport, f->Lamport);
    internal::IndexEntry& e = out.entries.emplace_back();
    e.lamport = f->Lamport;
    e.node = nodes.number(f->NodeID, *this, true);
    if (internal::ParseUUIDWords(f->UUID, e.idHi, e.idLo)) {
      out.uuidHashes.push_back(internal::HashWords(e.idHi, e.idLo, internal::kUUIDSalt));
    } else {
      e.node |= internal::IndexEntry::kOddID;
      e.idLo = out.odd.size();
      out.odd.emplace_back(f->UUID);
      out.uuidHashes.push_back(internal::HashText(f->UUID));
    }
    e.offset = offset;
    e.length = static_cast<std::uint32_t>(text.size());
    e.file = slot;
    r.to = out.entries.size();
    const bool whole = f->Domain == kSystemDomain || f->RecordID.empty();
    out.keys.push_back(internal::LogIndex::MakeKey(
        [&](std::string_view c) { return collections.number(c, *this, false); }, whole, f->Collection, f->RecordID,
        out.keyText));
    return {};
  };

  std::uint64_t pos = from > 0 ? from - 1 : 0;  // where the next read starts
  std::uint64_t bufOffset = pos;                 // file offset of the buffer's first byte
  std::size_t carried = 0;                       // bytes of a partial line at the buffer's front
  // A part after the first starts after the line feed at or past from - 1.
  bool skipping = from > 0;
  for (bool eof = false, done = false; !eof && !done;) {
    if (carried == buf.capacity()) {
      if (carried > kMaxLine) {
        out.status = tooLong();
        return;
      }
      buf.grow(buf.capacity() * 2, carried);
    }
    ssize_t n = ::pread(fd, buf.data() + carried, std::min(kReadBlock, buf.capacity() - carried),
                        static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = Fail(Error::FromErrno(errno, "read", path).Wrap("scan events"));
      return;
    }
    pos += static_cast<std::uint64_t>(n);
    eof = n == 0;
    const std::size_t filled = carried + static_cast<std::size_t>(n);
    const char* data = buf.data();
    std::size_t p = 0;
    if (skipping) {
      const void* nl = std::memchr(data, '\n', filled);
      if (nl == nullptr) {
        bufOffset += filled;
        carried = 0;
        continue;
      }
      p = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
      skipping = false;
    }
    // Only the bytes just read can hold a new line feed.
    for (std::size_t at = std::max(p, carried); p < filled;) {
      if (bufOffset + p >= to) {
        done = true;
        break;
      }
      const void* nl = std::memchr(data + at, '\n', filled - at);
      if (nl == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      if (end - p > kMaxLine) {
        out.status = tooLong();
        return;
      }
      if (auto c = contentOf(std::string_view(data + p, end - p))) {
        if (auto r = take(bufOffset + p, *c); !r) {
          out.status = r;
          return;
        }
      }
      p = end + 1;
      at = p;
    }
    if (done) break;
    if (filled - p > kMaxLine) {
      out.status = tooLong();
      return;
    }
    if (eof && p < filled) {
      if (auto c = contentOf(std::string_view(data + p, filled - p))) {
        if (DecodeEvent(*c)) {
          if (auto r = take(bufOffset + p, *c); !r) {
            out.status = r;
            return;
          }
          out.missingNewline = true;
        } else {
          out.tornAt = bufOffset + p;
        }
      } else {
        // A blank unterminated tail still needs its line feed, or the next
        // append would be glued onto it.
        out.missingNewline = true;
      }
    }
    carried = filled - p;
    if (carried > 0 && p > 0) std::memmove(buf.data(), data + p, carried);
    bufOffset += p;
  }
}

// Reads one log file into the index: only the fields ordering and lookups
// need, never the op. A last line without line feed that does not decode is
// a write cut short by a crash: it is cut off the file so the log stays
// appendable. A last line that decodes but lacks its line feed gets one, so
// the next append starts a line of its own. On error, what was indexed
// already is of no use.
Result<void> Manager::loadFile(const std::string& path) {
  ASSIGN_OR_RETURN(fs::UniqueFd owner, fs::Open(path, O_RDONLY), "open events");
  const int fd = owner.get();
  const std::uint32_t slot = slotOfLocked(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat", path).Wrap("scan events"));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  // The parts are scanned by a few threads, in order, while this thread
  // takes each scanned part into the index as soon as it is done. A part's
  // scan is thrown away once taken, so its memory serves the next ones.
  const auto count = static_cast<std::size_t>(std::max<std::uint64_t>(1, (fileSize + kPartBytes - 1) / kPartBytes));
  std::unique_ptr<scannedPart[]> parts(new scannedPart[count]);
  auto bound = [&](std::size_t i) { return i == count ? fileSize + 1 : fileSize / count * i; };
  std::mutex mu;
  std::condition_variable cv;
  bool abandon = false;  // guarded by mu
  std::atomic<std::size_t> next{0};
  // The memory of parts taken in goes to the parts scanned next: freed, the
  // allocator would hand much of it back to the kernel, and each part would
  // fault it in anew. Guarded by mu.
  struct spareRoom {
    std::vector<std::vector<internal::IndexEntry>> entries;
    std::vector<std::vector<internal::TargetKey>> keys;
    std::vector<std::vector<std::uint32_t>> hashes;
  } spare;
  auto reuse = []<class T>(std::vector<std::vector<T>>& from, std::vector<T>& to) {
    if (from.empty()) return;
    to = std::move(from.back());
    to.clear();
    from.pop_back();
  };
  auto scanOne = [&](std::size_t i, readBuffer& buf) {
    {
      std::lock_guard lock(mu);
      reuse(spare.entries, parts[i].entries);
      reuse(spare.keys, parts[i].keys);
      reuse(spare.hashes, parts[i].uuidHashes);
    }
    scanPart(fd, path, slot, bound(i), bound(i + 1), parts[i], buf);
    std::lock_guard lock(mu);
    parts[i].scanned = true;
    cv.notify_all();
  };
  auto scanner = [&] {
    readBuffer buf(kReadBlock);
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      {
        std::lock_guard lock(mu);
        if (abandon) return;
      }
      scanOne(i, buf);
    }
  };

  // The entry arrays and seen sets are filled behind the merge, part by part.
  auto followLoop = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return parts[i].merged || abandon; });
        if (abandon) return;
      }
      scannedPart& part = parts[i];
      for (const scannedPart::run& r : part.runs) {
        r.log->index.FollowLoaded(std::span(part.entries).subspan(r.from, r.to - r.from),
                                  std::span(part.uuidHashes).subspan(r.from, r.to - r.from), false);
      }
      std::lock_guard lock(mu);
      spare.entries.push_back(std::move(part.entries));
      spare.hashes.push_back(std::move(part.uuidHashes));
      part.followed = true;
      cv.notify_all();
    }
  };

  std::vector<std::jthread> threads;
  std::jthread followThread;
  // Stops the helpers however the merge ends, before the parts go.
  struct stopHelpers {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& abandon;
    std::vector<std::jthread>& threads;
    std::jthread& seen;
    ~stopHelpers() {
      {
        std::lock_guard lock(mu);
        abandon = true;
      }
      cv.notify_all();
      threads.clear();
      seen = {};
    }
  };
  // Scanners beside this thread and the one behind it, each on a core of
  // its own: one more than there are cores only waits its turn. A scanner
  // pays for its start (its stack, its allocator's first memory) only over
  // a few parts, so each gets three at least.
  const unsigned scanners =
      count == 1 ? 0
                 : static_cast<unsigned>(std::min<std::size_t>(
                       {std::max<std::size_t>(1, count / kPartsPerScanner), kMaxScanners,
                        static_cast<std::size_t>(std::max(1, platform::cpu::Usable() - 2))}));
  for (unsigned t = 0; t < scanners; ++t) {
    try {
      threads.emplace_back(scanner);
    } catch (const std::system_error&) {
      break;  // fewer threads; this one scans what is left
    }
  }
  bool followAside = false;
  if (fileSize >= kPartBytes) {
    try {
      followThread = std::jthread(followLoop);
      followAside = true;
    } catch (const std::system_error&) {
      // filled on this thread
    }
  }
  // Before the entry arrays are reserved: every merged part taken in.
  auto caughtUp = [&](std::size_t k) {
    if (!followAside || k == 0) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parts[k - 1].followed; });
  };
  {
    // Declared after the threads, so that it runs first.
    stopHelpers stop{mu, cv, abandon, threads, followThread};
    std::optional<std::uint64_t> tornAt;
    bool missingNewline = false;
    std::optional<readBuffer> ownBuf;  // when this thread scans
    // Room asked for per log in this file.
    std::unordered_map<domainLog*, std::size_t> reserved;
    for (std::size_t k = 0; k < count; ++k) {
      scannedPart& part = parts[k];
      if (threads.empty()) {
        if (!ownBuf) ownBuf.emplace(kReadBlock);
        scanOne(k, *ownBuf);
      } else {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return part.scanned; });
      }
      RETURN_IF_ERROR_RAW(part.status);
      if (part.tornAt) tornAt = part.tornAt;
      missingNewline = missingNewline || part.missingNewline;
      for (scannedPart::run& r : part.runs) {
        domainLog& log = logLocked(r.domain);
        internal::LogIndex& index = log.index;
        DomainState& state = state_[r.domain];
        state.LocalLamport = std::max(state.LocalLamport, r.lamport);
        state.LastAppliedLamport = std::max(state.LastAppliedLamport, r.lamport);
        const std::size_t lines = r.to - r.from;
        auto [at, added] = reserved.try_emplace(&log, 0);
        if (added || at->second < index.Merged() + lines) {
          // Room for the rest of the file at the lines' mean length, at
          // once; memory reserved but never used is never touched.
          std::uint64_t bytes = 0;
          for (std::size_t i = r.from; i < r.to; ++i) bytes += part.entries[i].length + 1;
          const std::uint64_t rest = fileSize - part.entries[r.from].offset;
          const auto expected = static_cast<std::size_t>(rest / std::max<std::uint64_t>(1, bytes / lines)) + 16;
          caughtUp(k);
          // Its pages are faulted in by the writes that first touch them:
          // a thread faulting them in ahead holds the lock that every
          // other thread's allocations and faults then queue behind.
          index.Reserve(index.Merged() + expected * 5 / 4, index.Targets() + expected * 5 / 4);
          at->second = index.Merged() + expected * 5 / 4;
        }
        r.log = &log;
        index.MergeLoaded(std::span(part.entries).subspan(r.from, lines), std::span(part.keys).subspan(r.from, lines),
                          part.odd, part.keyText, followAside);
        if (!followAside) {
          index.FollowLoaded(std::span(part.entries).subspan(r.from, lines),
                             std::span(part.uuidHashes).subspan(r.from, lines), true);
        }
      }
      // Its memory goes to the parts after it.
      part.odd = {};
      part.keyText = {};
      if (followAside) {
        std::lock_guard lock(mu);
        spare.keys.push_back(std::move(part.keys));
        part.merged = true;
        cv.notify_all();
      } else {
        part.keys = {};
        part.entries = {};
        part.uuidHashes = {};
      }
    }
    // Every part merged: the entries are in once their thread is done.
    if (followThread.joinable()) followThread.join();
    for (auto& [log, room] : reserved) log->index.EndLoad();
    threads.clear();

    if (tornAt) {
      if (::truncate(path.c_str(), static_cast<off_t>(*tornAt)) != 0) {
        return Fail(Error::FromErrno(errno, "truncate", path).Wrap("drop torn event line"));
      }
      platform::log::Print("syncstate: dropped a torn last line of " + path);
    }
    auto f = std::make_shared<logFile>();
    f->path = path;
    ASSIGN_OR_RETURN(f->fd, fs::Open(path, O_RDWR | O_APPEND), "open events file");
    if (missingNewline && !tornAt) RETURN_IF_ERROR(fs::WriteAll(f->fd.get(), "\n", path), "end last event line");
    if (::fstat(f->fd.get(), &st) != 0) {
      return Fail(Error::FromErrno(errno, "stat", path).Wrap("open events file"));
    }
    f->size = static_cast<std::uint64_t>(st.st_size);
    f->generation = ++generations_;
    files_[slot] = std::move(f);
  }
  return {};
}

void Manager::indexLoaded(domainLog& log) {
  internal::LogIndex& index = log.index;
  index.FinishLoad();
  // A target per event (a compacted log): nothing is superseded.
  if (index.Targets() == index.size()) return;
  for (std::uint32_t id = 0; id < index.size(); ++id) {
    const internal::IndexEntry& e = index[id];
    if (index.TargetAt(e.target).newest != id && files_[e.file]) files_[e.file]->dead += e.length + 1;
  }
}

}  // namespace palimor::syncstate
