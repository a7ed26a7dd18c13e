// Reading the event logs into the index at start. A large file is split into
// parts scanned by threads of their own (each line's index fields, its
// target's key and hash, its UUID parsed); the parts then meet the domain's
// tables in file order, the per-target table on this thread and the UUID set
// on another.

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
#include "syncstate/canonical.h"
#include "syncstate/manager.h"

namespace palimor::syncstate {

namespace fs = platform::fs;
using internal::posOf;

namespace {

constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// Logs are read in blocks of this size into one buffer, so that each line is
// scanned while its block is still in the core's cache.
constexpr std::size_t kReadBlock = 256 * 1024;
// A file is scanned in parts of this size, by at most this many threads
// beside the one that merges them.
constexpr std::uint64_t kPartBytes = 1024 * 1024;
constexpr std::size_t kMaxScanners = 6;
// How many lines ahead of its use a table slot is fetched.
constexpr std::size_t kAhead = 8;

// An uninitialised byte buffer that keeps a partial line at its front while
// the next block is read behind it; zero-filling it would cost as much as
// reading into it.
class readBuffer {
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

// A line without its line feed (and the carriage return before it), or
// nothing when it is blank.
std::optional<std::string_view> contentOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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

// What one thread scanned of its part of a file: the lines that start in it.
struct Manager::scannedPart {
  // Lines of one domain in a row.
  struct run {
    std::string domain;
    std::size_t from = 0, to = 0;  // in entries
    std::uint64_t lamport = 0;     // the highest
    // Set by the merge: the log, and the room its events and UUID set are
    // to make first (with the number of lines expected in it).
    domainLog* log = nullptr;
    std::size_t reserve = 0;
    std::size_t expected = 0;
  };
  struct keyed {
    targetKey key;
    std::uint32_t hash = 0;
  };
  std::vector<indexEntry> entries;  // target not yet set
  std::vector<keyed> keys;
  std::vector<internal::UUIDSet::Pending> uuids;
  std::vector<run> runs;
  std::optional<std::uint64_t> tornAt;
  bool missingNewline = false;
  Result<void> status;
  // Where the part is: scanned, then merged; guarded by the load's mutex.
  bool scanned = false;
  bool merged = false;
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

const std::string* Manager::internNodeIDShared(std::string_view id) {
  std::lock_guard lock(internMu_);
  return internNodeID(id);
}

// Scans the lines that start in [from, to) of the file; the last one may end
// past to. A part that starts inside a line skips to the next.
void Manager::scanPart(int fd, const std::string& path, std::uint32_t slot, std::uint64_t from, std::uint64_t to,
                       scannedPart& out) {
  auto tooLong = [&path] {
    return Fail(Error::New("event line longer than " + std::to_string(kMaxLine) + " bytes in " + path)
                    .Wrap("scan events"));
  };
  Event holder;
  // Node ids met so far, so the shared table is asked once per node.
  std::vector<const std::string*> nodes;
  const std::string* lastNode = nullptr;
  auto intern = [&](std::string_view id) {
    if (lastNode != nullptr && *lastNode == id) return lastNode;
    for (const std::string* n : nodes) {
      if (*n == id) return lastNode = n;
    }
    lastNode = internNodeIDShared(id);
    nodes.push_back(lastNode);
    return lastNode;
  };
  bool reserved = false;
  auto take = [&](std::uint64_t offset, std::string_view line) -> Result<void> {
    auto f = fieldsOf(line, holder);
    if (!f) return Fail(f.error().Wrap("decode event in " + path));
    if (!reserved) {
      // Sized for the whole part at once, by its first line's length;
      // memory reserved but never used is never touched, so costs nothing.
      reserved = true;
      const auto lines = static_cast<std::size_t>((to - from) / (line.size() + 1) * 5 / 4 + 16);
      out.entries.reserve(lines);
      out.keys.reserve(lines);
      out.uuids.reserve(lines);
    }
    if (out.runs.empty() || f->Domain != out.runs.back().domain) {
      out.runs.push_back({std::string(f->Domain), out.entries.size(), out.entries.size(), 0});
    }
    scannedPart::run& r = out.runs.back();
    r.lamport = std::max(r.lamport, f->Lamport);
    indexEntry& e = out.entries.emplace_back();
    e.ref.lamport = f->Lamport;
    e.ref.nodeID = intern(f->NodeID);
    e.ref.uuid = internal::InlineText<36>(f->UUID);
    e.offset = offset;
    e.length = static_cast<std::uint32_t>(line.size());
    e.file = slot;
    r.to = out.entries.size();
    scannedPart::keyed& k = out.keys.emplace_back();
    if (f->Domain != kSystemDomain && !f->RecordID.empty()) k.key = targetKey(f->Collection, f->RecordID);
    k.hash = internal::HashTargetKey(k.key.view());
    internal::UUIDSet::Parse(f->UUID, out.uuids.emplace_back());
    return {};
  };

  readBuffer buf(kReadBlock);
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
  // takes each scanned part into the tables as soon as it is done and the
  // UUID set is filled on one more thread behind it. A part's scan is thrown
  // away once both have taken it, so its memory serves the next ones.
  const auto count = static_cast<std::size_t>(std::max<std::uint64_t>(1, (fileSize + kPartBytes - 1) / kPartBytes));
  std::unique_ptr<scannedPart[]> parts(new scannedPart[count]);
  auto bound = [&](std::size_t i) { return i == count ? fileSize + 1 : fileSize / count * i; };
  std::mutex mu;
  std::condition_variable cv;
  bool abandon = false;  // guarded by mu
  std::atomic<std::size_t> next{0};
  auto scanOne = [&](std::size_t i) {
    scanPart(fd, path, slot, bound(i), bound(i + 1), parts[i]);
    std::lock_guard lock(mu);
    parts[i].scanned = true;
    cv.notify_all();
  };
  auto scanner = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      {
        std::lock_guard lock(mu);
        if (abandon) return;
      }
      scanOne(i);
    }
  };
  // What follows the merge: the part's entries go to their logs and their
  // UUIDs to the logs' sets.
  std::jthread followerPrefault;
  auto follow = [&](scannedPart& part) {
    for (const scannedPart::run& r : part.runs) {
      domainLog& log = *r.log;
      if (r.reserve > 0) {
        if (followerPrefault.joinable()) followerPrefault.join();
        log.events.reserve(r.reserve);
        log.seen.Reserve(r.reserve);
        // The pages of the lines expected are faulted in beside the copy,
        // not by it.
        const std::size_t expected = std::min(r.expected, log.events.capacity() - log.events.size());
        try {
          followerPrefault = std::jthread([p = log.events.data() + log.events.size(), expected] {
            platform::mem::Prefault(p, expected * sizeof(indexEntry));
          });
        } catch (const std::system_error&) {
          // the writes fault them in
        }
      }
      log.events.insert(log.events.end(), part.entries.begin() + static_cast<std::ptrdiff_t>(r.from),
                        part.entries.begin() + static_cast<std::ptrdiff_t>(r.to));
      internal::UUIDSet& seen = log.seen;
      const auto& uuids = part.uuids;
      for (std::size_t i = r.from; i < r.to; ++i) {
        if (i + kAhead < r.to && uuids[i + kAhead].parsed) seen.PrefetchPrepared(uuids[i + kAhead]);
        if (uuids[i].parsed) {
          seen.InsertPrepared(uuids[i]);
        } else {
          seen.Insert(part.entries[i].ref.uuid.view());
        }
      }
    }
    // Its memory goes back for the parts after it.
    part.entries = {};
    part.keys = {};
    part.uuids = {};
  };
  auto followLoop = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return parts[i].merged || abandon; });
        if (abandon) return;
      }
      follow(parts[i]);
    }
    if (followerPrefault.joinable()) followerPrefault.join();
  };

  std::vector<std::jthread> threads;
  std::jthread seenThread;
  std::jthread prefaulter;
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
  const unsigned scanners =
      count == 1 ? 0
                 : static_cast<unsigned>(std::min<std::size_t>(
                       {count, kMaxScanners, static_cast<std::size_t>(std::max(1, platform::cpu::Usable() - 1))}));
  for (unsigned t = 0; t < scanners; ++t) {
    try {
      threads.emplace_back(scanner);
    } catch (const std::system_error&) {
      break;  // fewer threads; this one scans what is left
    }
  }
  bool seenAside = false;  // follow runs on a thread of its own
  if (fileSize >= kPartBytes) {
    try {
      seenThread = std::jthread(followLoop);
      seenAside = true;
    } catch (const std::system_error&) {
      // filled on this thread
    }
  }
  {
    // Declared after the threads, so that it runs first.
    stopHelpers stop{mu, cv, abandon, threads, seenThread};
    std::optional<std::uint64_t> tornAt;
    bool missingNewline = false;
    // Where each log stands in the merge.
    struct loadingLog {
      std::size_t events = 0;    // merged so far
      std::size_t reserved = 0;  // room asked for
      std::optional<eventRef> last;
    };
    std::unordered_map<domainLog*, loadingLog> loading;
    for (std::size_t k = 0; k < count; ++k) {
      scannedPart& part = parts[k];
      if (threads.empty()) {
        scanOne(k);
      } else {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return part.scanned; });
      }
      RETURN_IF_ERROR_RAW(part.status);
      if (part.tornAt) tornAt = part.tornAt;
      missingNewline = missingNewline || part.missingNewline;
      for (scannedPart::run& r : part.runs) {
        auto it = events_.try_emplace(r.domain).first;
        domainLog& log = it->second;
        r.log = &log;
        DomainState& state = state_[it->first];
        state.LocalLamport = std::max(state.LocalLamport, r.lamport);
        state.LastAppliedLamport = std::max(state.LastAppliedLamport, r.lamport);
        const std::size_t lines = r.to - r.from;
        auto [at, added] = loading.try_emplace(&log);
        loadingLog& l = at->second;
        if (added) {
          l.events = log.events.size();
          l.reserved = log.events.capacity();
          if (!log.events.empty()) l.last = log.events.back().ref;
        }
        if (l.reserved - l.events < lines) {
          // Room for the rest of the file at the lines' mean length, at
          // once; memory reserved but never used is never touched.
          std::uint64_t bytes = 0;
          for (std::size_t i = r.from; i < r.to; ++i) bytes += part.entries[i].length + 1;
          const std::uint64_t rest = fileSize - part.entries[r.from].offset;
          const auto expected = static_cast<std::size_t>(rest / std::max<std::uint64_t>(1, bytes / lines)) + 16;
          const std::size_t more = expected * 5 / 4;
          l.reserved = l.events + more;
          r.reserve = l.reserved;
          r.expected = expected;
          if (prefaulter.joinable()) prefaulter.join();
          log.newest.Reserve(log.newest.size() + more);
          const std::pair<void*, std::size_t> targets = log.newest.Spare(expected);
          try {
            prefaulter = std::jthread([targets] { platform::mem::Prefault(targets.first, targets.second); });
          } catch (const std::system_error&) {
            // the writes fault them in
          }
        }
        const auto& keys = part.keys;
        for (std::size_t i = r.from; i < r.to; ++i) {
          if (i + kAhead < r.to) log.newest.Prefetch(keys[i + kAhead].hash);
          indexEntry& e = part.entries[i];
          // In file order; indexLoaded sets it again should the file be out
          // of canonical order.
          e.target = log.newest.Assign(keys[i].key, keys[i].hash, e.ref);
          const eventRef* before = i > r.from ? &part.entries[i - 1].ref : l.last ? &*l.last : nullptr;
          if (before != nullptr && posOf(e.ref) < posOf(*before)) log.outOfOrder = true;
        }
        l.events += lines;
        l.last = part.entries[r.to - 1].ref;
      }
      if (seenAside) {
        std::lock_guard lock(mu);
        part.merged = true;
        cv.notify_all();
      } else {
        follow(part);
      }
    }
    // Every part merged: the UUID set is filled once its thread is done.
    if (seenThread.joinable()) seenThread.join();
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
  auto& v = log.events;
  if (log.outOfOrder) {
    // Nearly in order: the lines taken in late (older lamports) are few.
    // They are taken out, sorted on their own and merged back. An entry
    // equal to a later one is never taken out alone, so ties keep the
    // file's order.
    std::vector<indexEntry, platform::mem::BigAllocator<indexEntry>> late;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (kept > 0 && posOf(v[i].ref) < posOf(v[kept - 1].ref)) {
        late.push_back(std::move(v[i]));
      } else {
        if (kept != i) v[kept] = std::move(v[i]);
        ++kept;
      }
    }
    auto less = [](const indexEntry& a, const indexEntry& b) { return posOf(a.ref) < posOf(b.ref); };
    std::stable_sort(late.begin(), late.end(), less);
    std::vector<indexEntry, platform::mem::BigAllocator<indexEntry>> merged;
    merged.reserve(v.size());
    std::merge(std::make_move_iterator(v.begin()), std::make_move_iterator(v.begin() + kept),
               std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()),
               std::back_inserter(merged), less);
    // In canonical order the last event of a target is its newest; the scan
    // set them in file order, which differs only for targets of late lines.
    std::vector<bool> touched(log.newest.size(), false);
    for (const indexEntry& e : late) touched[e.target] = true;
    v = std::move(merged);
    for (const indexEntry& e : v) {
      if (touched[e.target]) log.newest[e.target].value = e.ref;
    }
    log.outOfOrder = false;
  }
  // A target per event (a compacted log): nothing is superseded.
  if (log.newest.size() != v.size()) {
    for (const indexEntry& e : v) {
      if (posOf(e.ref) != posOf(log.newest[e.target].value)) files_[e.file]->dead += e.length + 1;
    }
  }
}

}  // namespace palimor::syncstate
