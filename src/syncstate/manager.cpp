#include "syncstate/manager.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/cpu/cpu.h"
#include "platform/metrics/metrics.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "syncstate/uuid_set.h"

namespace palimor::syncstate {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

// Arrivals listed one by one per domain, the oldest kArrivalRun dropped at
// once past that.
constexpr std::size_t kArrivalsListed = 32768;
constexpr std::size_t kArrivalRun = 1024;
// Record events applied side by side at most, with one write of their lines:
// a whole pulled page.
constexpr std::size_t kApplyRun = 10000;
constexpr std::size_t kTrimAfter = 1000;

// What an event overwrites: "" for the whole domain (every system event, an
// app snapshot), else its collection and record id.
internal::InlineText<48> targetOf(const Event& e) {
  if (e.Domain == kSystemDomain || e.RecordID.empty()) return {};
  return internal::InlineText<48>(e.Collection, e.RecordID);
}


std::string sanitizeDomain(std::string_view domain) {
  std::string out(domain);
  std::replace(out.begin(), out.end(), ':', '_');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Writes path+".tmp" and renames it over path. A failed tmp write is
// wrapped with tmpStep; the rename's error is returned as it is.
Result<void> replaceFile(const std::string& path, std::string_view data, std::string_view tmpStep,
                         fs::FlushMode flush = fs::FlushMode::Now) {
  std::string tmp = path + ".tmp";
  if (flush == fs::FlushMode::Deferred) {
    RETURN_IF_ERROR(fs::WriteFile(tmp, data, fs::kFileMode), tmpStep);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + tmp, path));
    return {};
  }
  RETURN_IF_ERROR(fs::WriteFileSynced(tmp, data, fs::kFileMode), tmpStep);
  return fs::RenameSynced(tmp, path);
}

Result<void> persistNodeID(const std::string& path, std::string_view id) {
  json::Writer w;
  w.BeginObject();
  w.Key("nodeId");
  w.String(id);
  w.EndObject();
  return replaceFile(path, json::Indent(w.str()), "write node tmp");
}

// The "nodeId" of a node file, or nothing when the file does not hold one.
std::optional<std::string> decodeNodeID(std::string_view text) {
  auto members = json::ParseTopLevelMembers(text);
  if (!members) return std::nullopt;
  std::string id;
  for (const auto& [key, v] : *members) {
    if (!json::KeyMatches(key, "nodeId") || v.is_null()) continue;
    if (!v.is_string()) return std::nullopt;
    id.assign(v.get_string().data(), v.get_string().size());
  }
  return id;
}

// Lines of one file closer than this are read with one call.
constexpr std::uint64_t kReadGap = 4096;
constexpr std::uint64_t kReadRun = 1024 * 1024;

}  // namespace

Result<std::unique_ptr<Manager>> NewManager(std::string_view basePath, std::string_view nodeID) {
  if (platform::text::TrimSpace(basePath).empty()) return Fail(Error::New("base path is required"));
  std::unique_ptr<Manager> m(new Manager());
  m->basePath_ = std::string(basePath);
  RETURN_IF_ERROR(fs::MkdirAll(m->basePath_, fs::kDirMode), "create sync directory");
  m->statePath_ = fs::Join(m->basePath_, "state.json");
  m->eventsDir_ = fs::Join(m->basePath_, "events");
  m->nodePath_ = fs::Join(m->basePath_, "node.json");
  RETURN_IF_ERROR(fs::MkdirAll(m->eventsDir_, fs::kDirMode), "create events dir");
  RETURN_IF_ERROR_RAW(m->loadOrCreateNodeID(nodeID));
  RETURN_IF_ERROR_RAW(m->loadState());
  RETURN_IF_ERROR_RAW(m->loadEvents());
  m->cursorsPath_ = fs::Join(m->basePath_, "cursors.json");
  m->loadPullCursors();
  m->pushMarksPath_ = fs::Join(m->basePath_, "pushed.json");
  m->loadPushMarks();
  m->storedPath_ = fs::Join(m->basePath_, "stored.json");
  m->recordsPaths_ = {m->basePath_};
  if (auto r = m->loadStored(); !r) {
    m->storedPath_.clear();  // no checkpoint over marks that did not load
    return Fail(r.error());
  }
  {
    // Started before the process blocks its stop signals: they are not
    // this thread's (it inherits the mask in force here).
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    Manager* raw = m.get();
    m->checkpointer_ = std::jthread([raw](std::stop_token stop) { raw->checkpointLoop(std::move(stop)); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  m->startCompactor();
  return m;
}

Result<void> Manager::loadOrCreateNodeID(std::string_view provided) {
  std::string_view trimmed = platform::text::TrimSpace(provided);
  if (!trimmed.empty()) {
    RETURN_IF_ERROR_RAW(persistNodeID(nodePath_, trimmed));
    nodeID_ = std::string(trimmed);
    return {};
  }
  auto data = fs::ReadFile(nodePath_);
  if (data) {
    if (!data->empty()) {
      if (auto id = decodeNodeID(*data); id && !id->empty()) {
        nodeID_ = std::move(*id);
        return {};
      }
    }
  } else if (!data.error().Is(Kind::NotExist)) {
    return Fail(data.error().Wrap("read node id"));
  }
  std::string id = platform::random::NewUUID();
  RETURN_IF_ERROR_RAW(persistNodeID(nodePath_, id));
  nodeID_ = std::move(id);
  return {};
}

Result<void> Manager::loadState() {
  auto data = fs::ReadFile(statePath_);
  if (!data) {
    if (data.error().Is(Kind::NotExist)) return {};
    return Fail(data.error().Wrap("load state"));
  }
  if (data->empty()) return {};
  ASSIGN_OR_RETURN(state_, DecodeClocks(*data), "decode state");
  return {};
}

namespace {

// Integers are read exactly: as a double, a mark past 2^53 could round up
// over a record that was never stored. Other number forms are taken as
// they read, within what a count can hold.
std::optional<std::uint64_t> decodeStoredMark(std::string_view raw) {
  std::uint64_t exact = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), exact);
  if (ec == std::errc() && end == raw.data() + raw.size()) return exact;
  auto v = json::Parse(raw);
  if (!v || !v->is_double()) return std::nullopt;
  const double d = v->get_double();
  // Past 2^64 no count can hold it (and the cast would be undefined).
  if (!(d >= 0 && d < 0x1p64)) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

}  // namespace

Result<void> Manager::loadStored() {
  std::map<std::string, std::uint64_t> marks;
  auto data = fs::ReadFile(storedPath_);
  if (!data) {
    if (!data.error().Is(Kind::NotExist)) return Fail(data.error().Wrap("load stored marks"));
    // No marks yet: a log written before them stored each record before its
    // event, so all of it counts as stored.
    for (const auto& [domain, s] : state_) marks[domain] = s.LastAppliedLamport;
    RETURN_IF_ERROR(writeStored(marks), "write stored marks");
  } else {
    ASSIGN_OR_RETURN(auto members, json::ObjectMembersRaw(*data), "decode stored marks");
    for (const auto& [domain, raw] : members) {
      auto mark = decodeStoredMark(raw);
      if (!mark) return Fail(Error::New("stored mark of " + Quote(domain) + " is no count").Wrap("decode stored marks"));
      marks[domain] = *mark;
    }
  }
  checkpointedMarks_ = marks;
  lineSet set;
  gatherLocked(set);
  std::vector<lineRef> found;
  for (const auto& [domain, log] : events_) {
    // Only an app's records are stored after their event; system entities
    // are applied before theirs.
    if (!AppFromDomain(domain).second) continue;
    auto m = marks.find(domain);
    const std::uint64_t mark = m == marks.end() ? 0 : m->second;
    const internal::LogIndex& index = log.index;
    if (index.size() > 0 && index[index.Order().back()].lamport <= mark) continue;  // all stored
    // Every record whose newest event is above the mark.
    for (std::uint32_t t = 0; t < index.Targets(); ++t) {
      const internal::Target& target = index.TargetAt(t);
      if (index.Whole(target) || target.newest == internal::kNone) continue;
      const internal::IndexEntry& e = index[target.newest];
      if (e.lamport <= mark) continue;
      found.push_back(lineRef{e.file, e.offset, e.length});
      std::lock_guard u(unstoredMu_);
      unstored_[domain].insert(e.lamport);
    }
  }
  // In file order, for the reads; sorted once read.
  std::sort(found.begin(), found.end(),
            [](const lineRef& a, const lineRef& b) { return std::tie(a.file, a.offset) < std::tie(b.file, b.offset); });
  set.lines = std::move(found);
  unstoredAtStart_ = readLines(set);
  SortEvents(unstoredAtStart_);
  return {};
}

DomainState& Manager::ensureDomainStateLocked(const std::string& domain) { return state_[domain]; }

Manager::domainLog& Manager::logLocked(const std::string& domain) {
  return events_.try_emplace(domain, &nodes_).first->second;
}

namespace {

bool wholeDomain(const Event& e) { return e.Domain == kSystemDomain || e.RecordID.empty(); }

}  // namespace

void Manager::insertEventLocked(const Event& e, std::uint32_t file, std::uint64_t offset, std::uint32_t length) {
  domainLog& log = logLocked(e.Domain);
  internal::IndexEntry entry;
  entry.lamport = e.Lamport;
  entry.node = nodes_.Intern(e.NodeID);
  if (!internal::ParseUUIDWords(e.UUID, entry.idHi, entry.idLo)) entry.node |= internal::IndexEntry::kOddID;
  entry.file = file;
  entry.offset = offset;
  entry.length = length;
  std::string keyText;
  const internal::TargetKey key = internal::LogIndex::MakeKey(
      [this](std::string_view c) { return collections_.Intern(c); }, wholeDomain(e), e.Collection, e.RecordID,
      keyText, log.index.HashMask());
  const auto added = log.index.Add(entry, e.UUID, key, keyText);
  if (added.superseded != internal::kNone) {
    const internal::IndexEntry& lost = log.index[added.superseded];
    if (lost.file < files_.size() && files_[lost.file]) noteDeadLocked(*files_[lost.file], lost.length + 1);
  }
  noteArrivalLocked(log, added.id);
}

bool Manager::supersededLocked(const Event& e) const {
  auto it = events_.find(e.Domain);
  if (it == events_.end()) return false;
  const internal::LogIndex& index = it->second.index;
  std::string text;
  const internal::TargetKey key = index.ProbeKey(collections_, wholeDomain(e), e.Collection, e.RecordID, text);
  return index.Superseded(key, text, internal::EventPos{e.Lamport, e.NodeID, e.UUID});
}

void Manager::noteArrivalLocked(domainLog& log, std::uint32_t id) {
  log.arrived.push_back(id);
  if (log.arrived.size() <= kArrivalsListed) return;
  // The oldest go; a push from before them reads the index instead.
  for (std::size_t k = 0; k < kArrivalRun && !log.arrived.empty(); ++k) log.arrived.pop_front();
  log.arrivedFrom = log.arrived.empty() ? ~std::uint64_t{0}  // nothing listed: every push reads the index
                                        : log.index[log.arrived.front()].offset;
}

void Manager::gatherLocked(lineSet& set) const { set.files = files_; }

std::vector<Event> Manager::readLines(const lineSet& set) const {
  std::vector<Event> out;
  out.reserve(set.lines.size());
  std::string buf;
  const auto& lines = set.lines;
  for (std::size_t i = 0; i < lines.size();) {
    // A run of lines close together in one file is read with one call.
    const lineRef& first = lines[i];
    std::uint64_t end = first.offset + first.length;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].file == first.file && lines[j].offset >= end &&
           lines[j].offset - end <= kReadGap && lines[j].offset + lines[j].length - first.offset <= kReadRun) {
      end = lines[j].offset + lines[j].length;
      ++j;
    }
    const logFile* f = first.file < set.files.size() ? set.files[first.file].get() : nullptr;
    buf.resize(static_cast<std::size_t>(end - first.offset));
    Result<void> r = f != nullptr ? fs::ReadAt(f->fd.get(), first.offset, buf.data(), buf.size(), f->path)
                                  : Fail(Error::New("log file closed"));
    if (!r) {
      platform::log::Print("syncstate: read events: " + r.error().Message());
    } else {
      for (std::size_t k = i; k < j; ++k) {
        auto e = DecodeEvent(std::string_view(buf).substr(lines[k].offset - first.offset, lines[k].length));
        if (!e) {
          platform::log::Print("syncstate: decode event in " + f->path + " at " + std::to_string(lines[k].offset) +
                               ": " + e.error().Message());
          continue;
        }
        out.push_back(std::move(*e));
      }
    }
    i = j;
  }
  return out;
}

std::optional<std::uint32_t> Manager::domainSlotLocked(const std::string& domain) const {
  auto it = fileSlots_.find(fs::Join(eventsDir_, sanitizeDomain(domain) + ".jsonl"));
  if (it == fileSlots_.end() || it->second >= files_.size() || !files_[it->second]) return std::nullopt;
  return it->second;
}

std::pair<std::vector<Event>, Manager::PushMark> Manager::UnpushedEvents(const std::string& peer,
                                                                        const std::string& domain,
                                                                        std::size_t limit, std::size_t maxBytes,
                                                                        bool* more) {
  if (more != nullptr) *more = false;
  lineSet set;
  PushMark mark;
  bool startMarks = false;
  {
    std::lock_guard lock(mu_);
    const auto slot = domainSlotLocked(domain);
    auto it = events_.find(domain);
    if (!slot || it == events_.end()) return {{}, mark};
    const logFile& file = *files_[*slot];
    const domainLog& log = it->second;
    mark = PushMark{domain, file.generation, file.size, true};
    std::uint64_t from = log.sinceStart;  // a peer not seen before
    if (auto p = pushMarks_.find(peer); p == pushMarks_.end()) {
      startMarks = true;
    } else {
      // A log the peer has no mark in came after its marks were started.
      auto d = p->second.find(domain);
      from = d == p->second.end() ? 0 : d->second;
    }
    const internal::LogIndex& index = log.index;
    std::vector<std::uint32_t> found;
    if (from >= log.arrivedFrom) {
      // All of them listed: the latest arrivals, newest last.
      for (auto a = log.arrived.rbegin(); a != log.arrived.rend(); ++a) {
        const internal::IndexEntry& e = index[*a];
        if (e.file != *slot) continue;
        if (e.offset < from) break;
        found.push_back(*a);
      }
      std::sort(found.begin(), found.end(), [&index](std::uint32_t a, std::uint32_t b) { return index.Less(a, b); });
    } else {
      // Lines from before the listed ones (the first push after a start, or
      // to a peer that was away long).
      for (std::uint32_t id : index.Order()) {
        if (index[id].file == *slot && index[id].offset >= from) found.push_back(id);
      }
    }
    limit = std::max<std::size_t>(limit, 1);
    std::size_t bytes = 0;
    for (std::uint32_t id : found) bytes += index[id].length + 1;
    if (found.size() > limit || bytes > maxBytes) {
      // The earliest arrivals go first, so the mark covers exactly them.
      const auto head = found.begin() + static_cast<std::ptrdiff_t>(std::min(limit, found.size()));
      std::partial_sort(found.begin(), head, found.end(),
                        [&index](std::uint32_t a, std::uint32_t b) { return index[a].offset < index[b].offset; });
      std::size_t n = 0;
      bytes = 0;
      while (n < found.size() && n < limit && (n == 0 || bytes + index[found[n]].length + 1 <= maxBytes)) {
        bytes += index[found[n]].length + 1;
        ++n;
      }
      if (more != nullptr) *more = n < found.size();
      mark.offset = index[found[n - 1]].offset + index[found[n - 1]].length;
      found.resize(n);
      std::sort(found.begin(), found.end(), [&index](std::uint32_t a, std::uint32_t b) { return index.Less(a, b); });
    }
    gatherLocked(set);
    set.lines.reserve(found.size());
    for (std::uint32_t id : found) set.lines.push_back({index[id].file, index[id].offset, index[id].length});
  }
  // Started where this answer started, or earlier: nothing after it is missed.
  if (startMarks) StartPushMarks(peer);
  return {readLines(set), mark};
}

void Manager::StartPushMarks(const std::string& peer) {
  std::lock_guard file(pushMarksMu_);
  pushMarkMap marks;
  {
    std::lock_guard lock(mu_);
    if (pushMarks_.contains(peer)) return;
    // Every log held now starts where this process found it; one made later
    // has no mark here and so starts at its first line.
    auto& started = pushMarks_[peer];
    for (const auto& [domain, log] : events_) {
      if (domainSlotLocked(domain)) started[domain] = log.sinceStart;
    }
    marks = pushMarks_;
  }
  // In memory it holds for this run; unsaved, a restart starts it later.
  if (auto r = writePushMarks(marks); !r) platform::log::Print("syncstate: start push marks: " + r.error().Message());
}

Result<void> Manager::MarkPushed(const std::string& peer, const PushMark& mark) {
  if (!mark.valid) return {};
  std::lock_guard file(pushMarksMu_);
  pushMarkMap marks;
  {
    std::lock_guard lock(mu_);
    const auto slot = domainSlotLocked(mark.domain);
    if (!slot || files_[*slot]->generation != mark.generation) return {};
    auto [at, added] = pushMarks_[peer].try_emplace(mark.domain, mark.offset);
    if (!added) {
      if (at->second >= mark.offset) return {};
      at->second = mark.offset;
    }
    marks = pushMarks_;
  }
  return writePushMarks(marks);
}

void Manager::recordLinesLocked(const std::string& domain, lineSet& out) const {
  auto it = events_.find(domain);
  if (it == events_.end()) return;
  const internal::LogIndex& index = it->second.index;
  std::vector<std::uint32_t> found;
  for (std::uint32_t t = 0; t < index.Targets(); ++t) {
    const internal::Target& target = index.TargetAt(t);
    if (!index.Whole(target) && target.newest != internal::kNone) found.push_back(target.newest);
  }
  std::sort(found.begin(), found.end(), [&index](std::uint32_t a, std::uint32_t b) { return index.Less(a, b); });
  for (std::uint32_t id : found) out.lines.push_back({index[id].file, index[id].offset, index[id].length});
}

std::vector<Event> Manager::NewestPerTarget(const std::string& domain) {
  lineSet set;
  {
    std::lock_guard lock(mu_);
    gatherLocked(set);
    recordLinesLocked(domain, set);
  }
  return readLines(set);
}

std::unique_lock<std::mutex> Manager::HoldApplies(const std::string& domain) {
  return std::unique_lock<std::mutex>(*applyGuard(domain));
}

bool Manager::IsSuperseded(const Event& e) {
  std::lock_guard lock(mu_);
  return supersededLocked(e);
}

bool Manager::wasSeenLocked(const std::string& domain, const std::string& uuid) const {
  auto it = events_.find(domain);
  return it != events_.end() && it->second.index.Seen(uuid);
}

Result<void> Manager::persistStateLocked(fs::FlushMode flush) { return writeStateLocked(state_, flush); }

Result<void> Manager::writeStateLocked(const ClockMap& clocks, fs::FlushMode flush) {
  json::Writer w;
  WriteClocks(w, clocks);
  return replaceFile(statePath_, json::Indent(w.str()), "write state tmp", flush);
}

std::uint32_t Manager::slotOfLocked(const std::string& path) {
  auto [it, inserted] = fileSlots_.try_emplace(path, static_cast<std::uint32_t>(files_.size()));
  if (inserted) files_.emplace_back();
  return it->second;
}

Result<std::uint32_t> Manager::logFileLocked(const std::string& domain) {
  const std::uint32_t slot = slotOfLocked(fs::Join(eventsDir_, sanitizeDomain(domain) + ".jsonl"));
  std::shared_ptr<logFile>& held = files_[slot];
  if (held && !held->broken) return slot;
  auto f = std::make_shared<logFile>();
  auto it = std::find_if(fileSlots_.begin(), fileSlots_.end(), [slot](const auto& kv) { return kv.second == slot; });
  f->path = it->first;
  ASSIGN_OR_RETURN(f->fd, fs::Open(f->path, O_RDWR | O_APPEND | O_CREAT, fs::kSecretMode), "open events file");
  struct stat st {};
  if (::fstat(f->fd.get(), &st) != 0) {
    return Fail(Error::FromErrno(errno, "stat", f->path).Wrap("open events file"));
  }
  f->size = static_cast<std::uint64_t>(st.st_size);
  // An empty file may be one just made: its name is flushed with its first lines.
  if (f->size == 0) f->nameDirty.store(true, std::memory_order_release);
  if (held) {
    // The same file opened again: its offsets still hold.
    f->dead = held->dead;
    f->generation = held->generation;
  } else {
    f->generation = ++generations_;
  }
  held = std::move(f);
  return slot;
}

Result<std::uint32_t> Manager::writableLogLocked(std::unique_lock<std::mutex>& lock, const std::string& domain) {
  while (true) {
    ASSIGN_OR_RETURN_RAW(const std::uint32_t slot, logFileLocked(domain));
    if (!files_[slot]->sealed) return slot;
    unsealed_.wait(lock);
  }
}

Result<std::uint64_t> Manager::writeLineLocked(std::uint32_t slot, std::string_view line) {
  logFile& f = *files_[slot];
  if (auto w = fs::WriteAll(f.fd.get(), line, f.path); !w) {
    // Cut off what part of the line got in, so the next one starts clean;
    // the next append opens the file afresh.
    (void)::ftruncate(f.fd.get(), static_cast<off_t>(f.size));
    f.broken = true;
    return Fail(w.error().Wrap("append event"));
  }
  const std::uint64_t at = f.size;
  f.size += line.size();
  f.dirty.store(true, std::memory_order_release);
  return at;
}

std::uint64_t Manager::nextSeq() {
  // Numbered once written, under mu_ like the line: a flush that takes its
  // marks later covers every line numbered before.
  return writtenSeq_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::vector<std::shared_ptr<Manager::logFile>> Manager::takeDirtyLogsLocked() {
  std::vector<std::shared_ptr<logFile>> dirty;
  for (const auto& f : files_) {
    if (f && f->dirty.exchange(false, std::memory_order_acq_rel)) dirty.push_back(f);
  }
  return dirty;
}

Result<void> Manager::flushLogs(const std::vector<std::shared_ptr<logFile>>& dirty) {
  bool named = false;  // a file whose folder entry is to be flushed as well
  for (const auto& f : dirty) {
    named = named || f->nameDirty.load(std::memory_order_acquire);
    if (auto r = fs::SyncData(f->fd.get(), f->path); !r) {
      for (const auto& d : dirty) d->dirty.store(true, std::memory_order_release);
      return Fail(r.error().Wrap("flush events"));
    }
  }
  if (named) {
    if (auto r = fs::SyncDir(eventsDir_); !r) {
      for (const auto& d : dirty) d->dirty.store(true, std::memory_order_release);
      return Fail(r.error().Wrap("flush events dir"));
    }
    for (const auto& f : dirty) f->nameDirty.store(false, std::memory_order_release);
  }
  return {};
}

Result<void> Manager::waitFlushed(std::uint64_t seq) {
  if (!fs::SyncEnabled()) return {};
  std::unique_lock lock(flushMu_);
  // A flush may start: none under way covers seq, and fewer than the most run.
  auto mayStart = [&] {
    return flushRuns_.size() < kFlushesInFlight && (flushRuns_.empty() || flushRuns_.back().through < seq);
  };
  for (;;) {
    // A failed flush fails its lines even when a later one got through.
    for (const auto& [from, through] : failedLines_) {
      if (seq > from && seq <= through) return Fail(*flushError_);
    }
    if (flushedSeq_ >= seq) return {};
    if (!mayStart()) {
      flushed_.wait(lock);
      continue;
    }
    // The marks are taken and the flush takes its place in line at once,
    // under mu_: lines are written and numbered under it, so the flush
    // covers exactly the lines numbered so far, and one that took marks
    // later never counts before it.
    lock.unlock();
    std::vector<std::shared_ptr<logFile>> dirty;
    std::list<flushRun>::iterator run;
    {
      std::lock_guard files(mu_);
      lock.lock();
      if (flushedSeq_ >= seq || !mayStart()) continue;  // flushMu_ held, as the loop expects
      dirty = takeDirtyLogsLocked();
      run = flushRuns_.insert(flushRuns_.end(), flushRun{flushedSeq_, writtenSeq_.load(std::memory_order_relaxed), false, std::nullopt});
    }
    lock.unlock();
    Result<void> r = flushLogs(dirty);
    lock.lock();
    run->done = true;
    if (!r) run->error = r.error();
    while (!flushRuns_.empty() && flushRuns_.front().done) {
      flushRun& f = flushRuns_.front();
      if (f.error) {
        failedLines_.emplace_back(f.from, f.through);
        flushError_ = std::move(f.error);
      } else {
        flushedSeq_ = std::max(flushedSeq_, f.through);
      }
      flushRuns_.pop_front();
    }
    flushed_.notify_all();
  }
}

std::map<std::string, std::uint64_t> Manager::storedMarksLocked() const {
  std::map<std::string, std::uint64_t> marks;
  std::lock_guard u(unstoredMu_);
  for (const auto& [domain, s] : state_) {
    if (domain == kSystemDomain) continue;
    auto u = unstored_.find(domain);
    marks[domain] = u != unstored_.end() && !u->second.empty() ? *u->second.begin() - 1 : s.LastAppliedLamport;
  }
  return marks;
}

Result<void> Manager::writeStored(const std::map<std::string, std::uint64_t>& marks) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [domain, mark] : marks) {
    w.Key(domain);
    w.Uint(mark);
  }
  w.EndObject();
  return replaceFile(storedPath_, json::Indent(w.str()), "write stored marks tmp");
}

void Manager::checkpointLoop(std::stop_token stop) {
  constexpr auto kEvery = std::chrono::milliseconds(200);
  auto stored = [this] {
    std::lock_guard u(unstoredMu_);
    return storedSinceCheckpoint_;
  };
  std::unique_lock lock(wakeMu_);
  while (wake_.wait(lock, stop, stored)) {
    // Let the stores of a busy moment gather: one flush covers them all.
    const auto due = std::chrono::steady_clock::now() + kEvery;
    wake_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    {
      std::lock_guard u(unstoredMu_);
      storedSinceCheckpoint_ = false;
    }
    lock.unlock();
    // A mark left behind only means more records stored again at start.
    if (auto r = CheckpointStored(); !r) platform::log::Print("syncstate: " + r.error().Message());
    lock.lock();
  }
}

void Manager::RecordStored(const Event& e) {
  {
    // Not under mu_: a store reported meets only the stores beside it.
    std::lock_guard lock(unstoredMu_);
    auto u = unstored_.find(e.Domain);
    if (u == unstored_.end()) return;
    if (auto at = u->second.find(e.Lamport); at != u->second.end()) u->second.erase(at);
    if (std::exchange(storedSinceCheckpoint_, true)) return;  // the checkpointer is due already
  }
  std::lock_guard lock(wakeMu_);
  wake_.notify_one();
}

void Manager::SetRecordsPaths(std::vector<std::string> paths) {
  std::lock_guard cp(checkpointMu_);
  recordsPaths_ = std::move(paths);
}

void Manager::SetCheckpointWriteOut(std::function<void()> writeOut) {
  std::lock_guard cp(checkpointMu_);
  checkpointWriteOut_ = std::move(writeOut);
}

Result<void> Manager::CheckpointStored() {
  std::lock_guard cp(checkpointMu_);
  std::map<std::string, std::uint64_t> marks;
  {
    std::lock_guard lock(mu_);
    marks = storedMarksLocked();
  }
  if (marks == checkpointedMarks_) return {};
  // What was written with a record counted in marks reaches the files first.
  if (checkpointWriteOut_) checkpointWriteOut_();
  // Every record counted in marks was written before this flush starts.
  RETURN_IF_ERROR(fs::SyncFileSystems(recordsPaths_), "checkpoint stored marks: flush records");
  RETURN_IF_ERROR(writeStored(marks), "checkpoint stored marks");
  checkpointedMarks_ = std::move(marks);
  return {};
}

std::vector<Event> Manager::UnstoredRecordEvents() {
  std::lock_guard lock(mu_);
  return unstoredAtStart_;
}

void Manager::closeLogsLocked() {
  // Readers that gathered lines keep their files open until they are done.
  files_.clear();
  fileSlots_.clear();
}

Manager::~Manager() {
  if (checkpointer_.joinable()) {
    checkpointer_.request_stop();
    checkpointer_.join();
  }
  stopCompactor();
  if (!storedPath_.empty()) (void)CheckpointStored();
  std::lock_guard lock(mu_);
  closeLogsLocked();
}

std::shared_ptr<std::mutex> Manager::applyGuard(const std::string& domain) {
  std::lock_guard lock(mu_);
  auto& g = applyGuards_[domain];
  if (!g) g = std::make_shared<std::mutex>();
  return g;
}

Result<void> Manager::ResetAllDomains() {
  // So no write of marks taken before the reset lands after it.
  std::lock_guard marksFile(pushMarksMu_);
  std::lock_guard cp(checkpointMu_);  // before mu_, as in CheckpointStored
  std::unique_lock lock(mu_);
  // A sealed file is about to be renamed over: let that end first.
  unsealed_.wait(lock, [this] {
    return std::none_of(files_.begin(), files_.end(), [](const auto& f) { return f && f->sealed; });
  });
  // Appends after the reset must land in new files, not the unlinked ones.
  closeLogsLocked();
  ASSIGN_OR_RETURN(auto names, fs::ReadDirNames(eventsDir_), "read events dir");
  for (const auto& name : names) {
    std::string path = fs::Join(eventsDir_, name);
    if (fs::IsDir(path)) continue;
    if (::unlink(path.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "remove", path).Wrap("remove event log " + name));
    }
  }
  state_.clear();
  events_.clear();
  // Cursors into the peers' histories mean nothing against a new start, nor
  // do marks in logs that are gone.
  pullCursors_.clear();
  (void)::unlink(cursorsPath_.c_str());
  pushMarks_.clear();
  (void)::unlink(pushMarksPath_.c_str());
  {
    std::lock_guard u(unstoredMu_);
    unstored_.clear();
  }
  unstoredAtStart_.clear();
  RETURN_IF_ERROR_RAW(persistStateLocked());
  checkpointedMarks_.clear();
  return writeStored({});
}

Result<Event> Manager::AppendLocalEvent(std::string_view domain, std::string_view collection,
                                        std::string_view recordID, std::string_view op) {
  return appendLocal(domain, collection, recordID, op, false);
}

Result<Event> Manager::AppendRecordEvent(std::string_view domain, std::string_view collection,
                                         std::string_view recordID, std::string_view op) {
  return appendLocal(domain, collection, recordID, op, true);
}

Result<Event> Manager::appendLocal(std::string_view domain, std::string_view collection, std::string_view recordID,
                                   std::string_view op, bool recordFollows) {
  if (platform::text::TrimSpace(domain).empty()) return Fail(Error::New("domain is required"));
  if (op.empty()) return Fail(Error::New("op is required"));
  Event e;
  e.Domain = std::string(domain);
  e.Collection = std::string(collection);
  e.RecordID = std::string(recordID);
  e.Op = std::string(op);
  e.NodeID = nodeID_;
  e.UUID = platform::random::NewUUID();
  // The costly part of the line outside the lock; only the clock is added
  // under it.
  ASSIGN_OR_RETURN(std::string line, EncodeEventHead(e), "marshal event");
  std::uint64_t seq = 0;
  {
    // The line is written under the lock, so that an event is held only
    // once its line is in the file; the flush runs beside other writers'.
    // The clocks need no file of their own: a start reads them back from
    // the logs.
    std::unique_lock lock(mu_);
    // First, as it may wait: the clock is read after.
    ASSIGN_OR_RETURN_RAW(const std::uint32_t slot, writableLogLocked(lock, e.Domain));
    DomainState& s = ensureDomainStateLocked(e.Domain);
    // Never issue a clock the log reader would refuse at the next start.
    if (s.LocalLamport >= kMaxLamport) return Fail(Error::New("domain " + e.Domain + ": clock exhausted"));
    e.Lamport = s.LocalLamport + 1;
    AppendEventTail(line, e);
    line.push_back('\n');
    ASSIGN_OR_RETURN_RAW(const std::uint64_t offset, writeLineLocked(slot, line));
    s.LocalLamport = e.Lamport;
    s.LastAppliedLamport = e.Lamport;
    insertEventLocked(e, slot, offset, static_cast<std::uint32_t>(line.size() - 1));
    if (recordFollows) {
      std::lock_guard u(unstoredMu_);
      unstored_[e.Domain].insert(e.Lamport);
    }
    seq = nextSeq();
  }
  RETURN_IF_ERROR_RAW(waitFlushed(seq));
  auto& appended = platform::metrics::Stores();
  (AppFromDomain(e.Domain).second ? appended.eventsAppendedApp : appended.eventsAppendedSystem).Add();
  signal_.Notify();
  return e;
}

Result<DomainState> Manager::ApplyRemoteEvents(const std::string& domain, const std::vector<Event>& incoming,
                                               const ApplyFunc& apply, const ApplyOptions& options) {
  if (!apply) return Fail(Error::New("apply callback is required"));
  // Pointers into incoming: a page is not copied.
  std::vector<const Event*> kept;
  for (const auto& e : incoming) {
    if (e.Domain == domain) kept.push_back(&e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Event* a, const Event* b) { return EventLess(*a, *b); });
  {
    // A UUID counts once; its first copy in canonical order is the one taken.
    internal::UUIDSet batchSeen;
    std::erase_if(kept, [&batchSeen](const Event* e) {
      if (batchSeen.Contains(e->UUID)) return true;
      batchSeen.Insert(e->UUID);
      return false;
    });
  }
  const bool appDomain = domain != kSystemDomain;

  // One batch per domain at a time, so that no event is applied twice and
  // the clocks are never computed from a value another batch has moved.
  auto guard = applyGuard(domain);
  std::lock_guard domainLock(*guard);

  std::uint64_t highest = 0;
  for (const Event* e : kept) highest = std::max(highest, e->Lamport);
  bool takenIn = false;
  // Whatever the way out, what was taken in travels on.
  struct notifyOnExit {
    Signal& signal;
    const bool& taken;
    ~notifyOnExit() {
      if (taken) signal.Notify();
    }
  } notify{remoteSignal_, takenIn};

  // "state.json" is written once per batch, before its first log line: it
  // holds the local clock the batch ends with, so that after a crash the file
  // merged with the logs gives the same clocks again. Never flushed by
  // itself: after a power cut an older file only makes the clock one lower
  // than it was, still past every lamport logged (the next flush of the
  // file system takes it along).
  constexpr auto kStateFlush = fs::FlushMode::Deferred;
  bool stateAhead = false;
  {
    std::lock_guard lock(mu_);
    const bool anyNew = std::any_of(kept.begin(), kept.end(), [&](const Event* e) {
      return e->Lamport != 0 && !wasSeenLocked(domain, e->UUID);
    });
    if (anyNew) {
      ClockMap ahead = state_;
      DomainState& a = ahead[domain];
      a.LocalLamport = std::max(a.LocalLamport, highest + 1);
      RETURN_IF_ERROR_RAW(writeStateLocked(ahead, kStateFlush));
      stateAhead = true;
    }
  }

  std::uint64_t lastSeq = 0;  // of the batch's last logged line
  const bool runs = appDomain && (options.threads > 1 || options.flushStores);
  for (std::size_t next = 0; next < kept.size();) {
    if (runs && !targetOf(*kept[next]).empty()) {
      std::size_t end = next;
      while (end < kept.size() && end - next < kApplyRun && !targetOf(*kept[end]).empty()) ++end;
      auto r = applyRecordRun(domain, std::span<const Event* const>(kept).subspan(next, end - next), apply, options,
                              lastSeq, takenIn);
      if (!r) {
        if (stateAhead) {
          std::lock_guard lock(mu_);
          (void)persistStateLocked(kStateFlush);  // the apply error is the one to report
        }
        return Fail(r.error());
      }
      next = end;
      continue;
    }
    const Event& e = *kept[next++];
    // The apply and the logging of one event are seen together or not at all.
    WriteGate::Scope gated(gate_);
    bool superseded = false;
    std::uint64_t localBefore = 0;
    {
      std::lock_guard lock(mu_);
      // Nothing is ever issued at 0: such an event (a snapshot of an empty
      // domain) stands before all history.
      if (e.Lamport == 0 || wasSeenLocked(domain, e.UUID)) continue;
    }
    // Encoded before anything of it is applied: a line that cannot be
    // written leaves the stores as they were.
    auto encoded = EncodeEvent(e);
    if (!encoded) {
      if (stateAhead) {
        std::lock_guard lock(mu_);
        (void)persistStateLocked(kStateFlush);
      }
      return Fail(encoded.error().Wrap("marshal event"));
    }
    std::string line = std::move(*encoded);
    line.push_back('\n');
    {
      std::lock_guard lock(mu_);
      DomainState& s = ensureDomainStateLocked(domain);
      superseded = supersededLocked(e);
      // A local write while apply runs must be issued after e, or its
      // record could stay on disk under an event that loses to e.
      localBefore = s.LocalLamport;
      s.LocalLamport = std::max(s.LocalLamport, e.Lamport);
    }
    if (!superseded) {
      Result<void> applied = apply(e);
      if (applied && appDomain && targetOf(e).empty()) {
        // A snapshot is only the base: every record's own newest event
        // wins over its copy, whatever their order.
        lineSet set;
        {
          std::lock_guard lock(mu_);
          gatherLocked(set);
          recordLinesLocked(domain, set);
        }
        for (const auto& n : readLines(set)) {
          applied = apply(n);
          if (!applied) break;
        }
      }
      if (!applied) {
        std::lock_guard lock(mu_);
        // Nothing of a failed event stays, unless a local append used it.
        DomainState& s = ensureDomainStateLocked(domain);
        if (s.LocalLamport == std::max(localBefore, e.Lamport)) s.LocalLamport = localBefore;
        if (stateAhead) (void)persistStateLocked(kStateFlush);  // the apply error is the one to report
        return Fail(applied.error());
      }
      if (options.flushStores) {
        if (auto f = options.flushStores(); !f) {
          std::lock_guard lock(mu_);
          if (stateAhead) (void)persistStateLocked(kStateFlush);
          return Fail(f.error().Wrap("flush applied records"));
        }
      }
    }
    std::unique_lock lock(mu_);
    auto slot = writableLogLocked(lock, domain);
    Result<std::uint64_t> offset = slot ? writeLineLocked(*slot, line) : Fail(slot.error());
    if (!offset) {
      if (stateAhead) (void)persistStateLocked(kStateFlush);  // the log error is the one to report
      return Fail(offset.error());
    }
    // Read the clocks afresh: a local append may have run during apply.
    DomainState& s = ensureDomainStateLocked(domain);
    s.LocalLamport = std::max(s.LocalLamport, e.Lamport + 1);
    s.LastAppliedLamport = std::max(s.LastAppliedLamport, e.Lamport);
    insertEventLocked(e, *slot, *offset, static_cast<std::uint32_t>(line.size() - 1));
    takenIn = true;
    lastSeq = nextSeq();
    (AppFromDomain(domain).second ? platform::metrics::Stores().eventsAppliedApp
               : platform::metrics::Stores().eventsAppliedSystem)
        .Add();
  }
  // What a long batch's applies took on the helper threads' heaps goes back
  // to the system, so a catch-up does not leave its peak resident.
  if (runs && kept.size() >= kTrimAfter) ::malloc_trim(0);
  // One flush for the batch, before its clocks are written and it counts as taken.
  if (lastSeq > 0) RETURN_IF_ERROR_RAW(waitFlushed(lastSeq));
  if (highest > 0 || stateAhead) {
    std::lock_guard lock(mu_);
    DomainState& s = ensureDomainStateLocked(domain);
    bool bumped = false;
    if (highest > 0 && s.LocalLamport <= highest) {
      s.LocalLamport = highest + 1;
      bumped = true;
    }
    // Written ahead, the file holds the clock the batch ended with already.
    if (bumped && !stateAhead) {
      (void)persistStateLocked(kStateFlush);  // the bumped clock stays in memory either way
    }
  }
  return State(domain);
}

Result<void> Manager::applyRecordRun(const std::string& domain, std::span<const Event* const> run, const ApplyFunc& apply,
                                     const ApplyOptions& options, std::uint64_t& lastSeq, bool& takenIn) {
  // Not inside the gate as a whole: a backup may pause while a run is under
  // way. Each record's write enters it by itself (through its record lock),
  // so a pause finds at worst records ahead of their events, as a crash
  // before the log write leaves them: the events come again with the next
  // pull, whose cursor has not passed them.
  constexpr std::size_t kHeld = static_cast<std::size_t>(-1);
  struct item {
    const Event* event = nullptr;
    std::size_t lineEnd = 0;  // in lines, after its line feed
    // The item whose apply writes this one's record (the last of its
    // record in the run), or kHeld when a held event supersedes it.
    std::size_t applier = kHeld;
  };
  std::vector<item> items;
  items.reserve(run.size());
  {
    std::lock_guard lock(mu_);
    for (const Event* e : run) {
      // Nothing is ever issued at 0: such an event stands before all history.
      if (e->Lamport != 0 && !wasSeenLocked(domain, e->UUID)) items.push_back({e, 0, kHeld});
    }
  }
  if (items.empty()) return {};
  // Encoded before anything is applied: a line that cannot be written
  // leaves the stores as they were. The run's lines in canonical order,
  // written with one call.
  std::string lines;
  for (item& it : items) {
    ASSIGN_OR_RETURN(std::string line, EncodeEvent(*it.event), "marshal event");
    if (lines.empty()) lines.reserve(items.size() * (line.size() + 16));
    lines += line;
    lines.push_back('\n');
    it.lineEnd = lines.size();
  }
  std::uint64_t localBefore = 0, raised = 0;
  {
    std::lock_guard lock(mu_);
    DomainState& s = ensureDomainStateLocked(domain);
    // A local write while the applies run must be issued after them, or its
    // record could stay on disk under an event that loses to theirs.
    localBefore = s.LocalLamport;
    for (item& it : items) {
      if (!supersededLocked(*it.event)) it.applier = 0;
      s.LocalLamport = std::max(s.LocalLamport, it.event->Lamport);
    }
    raised = s.LocalLamport;
  }
  // The run is in canonical order: the last event of a record wins.
  std::vector<std::size_t> toApply;
  {
    std::unordered_map<internal::InlineText<48>, std::size_t, internal::InlineTextHash<48>> last;
    last.reserve(items.size());
    for (std::size_t i = items.size(); i-- > 0;) {
      if (items[i].applier == kHeld) continue;
      auto [at, inserted] = last.try_emplace(targetOf(*items[i].event), i);
      items[i].applier = at->second;
      if (inserted) toApply.push_back(i);
    }
  }
  std::vector<std::optional<Error>> failed(items.size());
  std::atomic<std::size_t> claimed{0};
  auto work = [&] {
    for (std::size_t k; (k = claimed.fetch_add(1, std::memory_order_relaxed)) < toApply.size();) {
      const std::size_t i = toApply[k];
      if (auto r = apply(*items[i].event); !r) failed[i] = r.error();
    }
  };
  {
    constexpr std::size_t kPerThread = 16;  // fewer applies than this are not worth a thread
    const std::size_t wanted = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(options.threads, 1)) - 1, toApply.size() / kPerThread);
    platform::cpu::RunShared(wanted, work);
  }
  // Logged: the events before the first whose record failed to be written.
  std::size_t logged = items.size();
  std::optional<Error> error;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].applier != kHeld && failed[items[i].applier]) {
      logged = i;
      error = failed[items[i].applier];
      break;
    }
  }
  if (!toApply.empty() && options.flushStores) {
    if (auto f = options.flushStores(); !f) {
      logged = 0;
      error = f.error().Wrap("flush applied records");
    }
  }
  WriteGate::Scope gated(gate_);
  std::unique_lock lock(mu_);
  // Before the clocks are read: it may wait.
  auto slot = logged > 0 ? writableLogLocked(lock, domain) : Result<std::uint32_t>(0);
  DomainState& s = ensureDomainStateLocked(domain);
  std::uint64_t highestLogged = 0;
  if (logged > 0) {
    Result<std::uint64_t> offset =
        slot ? writeLineLocked(*slot, std::string_view(lines).substr(0, items[logged - 1].lineEnd)) : Fail(slot.error());
    if (!offset) {
      logged = 0;
      error = offset.error();
    } else {
      for (std::size_t i = 0; i < logged; ++i) {
        const Event& e = *items[i].event;
        const std::size_t start = i == 0 ? 0 : items[i - 1].lineEnd;
        insertEventLocked(e, *slot, *offset + start, static_cast<std::uint32_t>(items[i].lineEnd - start - 1));
        s.LocalLamport = std::max(s.LocalLamport, e.Lamport + 1);
        s.LastAppliedLamport = std::max(s.LastAppliedLamport, e.Lamport);
        highestLogged = std::max(highestLogged, e.Lamport);
      }
      takenIn = true;
      lastSeq = nextSeq();
      platform::metrics::Stores().eventsAppliedApp.Add(logged);
    }
  }
  if (!error) return {};
  // Nothing of a failed event stays, unless a local append used it.
  if (s.LocalLamport == raised) s.LocalLamport = std::max(localBefore, highestLogged == 0 ? 0 : highestLogged + 1);
  return Fail(*error);
}

std::vector<Event> Manager::EventsSince(const std::string& domain, std::uint64_t after) {
  lineSet set;
  {
    std::lock_guard lock(mu_);
    auto it = events_.find(domain);
    if (it == events_.end()) return {};
    gatherLocked(set);
    const internal::LogIndex& index = it->second.index;
    const auto v = index.Order();
    auto first = std::partition_point(v.begin(), v.end(), [&](std::uint32_t id) { return index[id].lamport <= after; });
    set.lines.reserve(static_cast<std::size_t>(v.end() - first));
    for (auto id = first; id != v.end(); ++id) set.lines.push_back({index[*id].file, index[*id].offset, index[*id].length});
  }
  return readLines(set);
}

std::pair<std::vector<Event>, bool> Manager::EventsPage(const std::string& domain, const PageCursor& after,
                                                        std::size_t limit, std::size_t maxBytes) {
  lineSet set;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    auto it = events_.find(domain);
    if (it == events_.end()) return {};
    gatherLocked(set);
    const internal::LogIndex& index = it->second.index;
    const auto v = index.Order();
    const bool wholeLamport = after.nodeID.empty() && after.uuid.empty();
    const internal::EventPos cursor{after.lamport, after.nodeID, after.uuid};
    auto first = std::partition_point(v.begin(), v.end(), [&](std::uint32_t id) {
      const internal::IndexEntry& e = index[id];
      if (e.lamport != after.lamport) return e.lamport < after.lamport;
      return wholeLamport || index.Compare(e, cursor) <= 0;
    });
    const std::size_t left = static_cast<std::size_t>(v.end() - first);
    std::size_t n = 0;
    for (std::size_t bytes = 0; n < std::min(left, limit); ++n) {
      bytes += index[first[static_cast<std::ptrdiff_t>(n)]].length + 1;
      if (n > 0 && bytes > maxBytes) break;
    }
    more = left > n;
    for (auto id = first; id != first + static_cast<std::ptrdiff_t>(n); ++id) {
      set.lines.push_back({index[*id].file, index[*id].offset, index[*id].length});
    }
  }
  return {readLines(set), more};
}

ClockMap Manager::Clocks() {
  std::lock_guard lock(mu_);
  return state_;
}

DomainState Manager::State(const std::string& domain) {
  std::lock_guard lock(mu_);
  return ensureDomainStateLocked(domain);
}

Manager::LogStats Manager::Stats(const std::string& domain) {
  std::lock_guard lock(mu_);
  LogStats out;
  out.compactions = compactions_;
  auto it = events_.find(domain);
  if (it == events_.end()) return out;
  const internal::LogIndex& index = it->second.index;
  out.events = index.size();
  std::set<std::uint32_t> files;
  for (std::uint32_t id = 0; id < index.size(); ++id) files.insert(index[id].file);
  for (std::uint32_t f : files) {
    if (f < files_.size() && files_[f]) {
      out.bytes += files_[f]->size;
      out.deadBytes += files_[f]->dead;
    }
  }
  return out;
}

}  // namespace palimor::syncstate
