#include "syncstate/manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/metrics/metrics.h"
#include "platform/cpu/cpu.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace palimor::syncstate {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
constexpr std::size_t kReadChunk = 8 * 1024 * 1024;

// What an event overwrites: "" for the whole domain (every system event, an
// app snapshot), else its collection and record id.
internal::InlineText<48> targetOf(const Event& e) {
  if (e.Domain == kSystemDomain || e.RecordID.empty()) return {};
  return internal::InlineText<48>(e.Collection, e.RecordID);
}

// Where an event, or a held reference to one, stands in canonical order.
using canonicalPos = std::tuple<std::uint64_t, std::string_view, std::string_view>;
canonicalPos posOf(const Event& e) { return {e.Lamport, e.NodeID, e.UUID}; }
template <class Ref>
canonicalPos posOf(const Ref& r) {
  return {r.lamport, *r.nodeID, r.uuid.view()};
}

std::string sanitizeDomain(std::string_view domain) {
  std::string out(domain);
  std::replace(out.begin(), out.end(), ':', '_');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Writes path+".tmp" and renames it over path. A failed tmp write is
// wrapped with tmpStep; the rename's error is returned as it is.
Result<void> replaceFile(const std::string& path, std::string_view data, std::string_view tmpStep) {
  std::string tmp = path + ".tmp";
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

// An uninitialised growable byte buffer: the log is read in large blocks
// and zero-filling each one would cost as much as reading it.
class readBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view(std::size_t from, std::size_t n) const { return {data_.get() + from, n}; }
  // Makes room for n more bytes after size().
  char* grow(std::size_t n) {
    if (size_ + n > cap_) {
      std::size_t cap = std::max(cap_ * 2, size_ + n);
      std::unique_ptr<char[]> next(new char[cap]);
      std::copy_n(data_.get(), size_, next.get());
      data_ = std::move(next);
      cap_ = cap;
    }
    return data_.get() + size_;
  }
  void added(std::size_t n) { size_ += n; }
  void dropFront(std::size_t n) {
    std::copy(data_.get() + n, data_.get() + size_, data_.get());
    size_ -= n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// A line without its line feed (and the carriage return before it), or
// nothing when it is blank.
std::optional<std::string_view> contentOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (platform::text::TrimSpace(line).empty()) return std::nullopt;
  return line;
}

// Decodes whole lines in order, spread over threads when there are many;
// the error is that of the first bad line.
Result<void> decodeLines(const std::vector<std::string_view>& lines, const std::string& path,
                         std::vector<Event>& out) {
  constexpr std::size_t kLinesPerTask = 2048;
  std::size_t tasks = std::min<std::size_t>({static_cast<std::size_t>(platform::cpu::Usable()), 16,
                                             lines.size() / kLinesPerTask + 1});
  std::vector<std::vector<Event>> parts(tasks);
  std::vector<std::optional<Error>> errors(tasks);
  auto run = [&](std::size_t t) {
    std::size_t from = lines.size() * t / tasks;
    std::size_t to = lines.size() * (t + 1) / tasks;
    parts[t].reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      auto e = DecodeEvent(lines[i]);
      if (!e) {
        errors[t] = e.error().Wrap("decode event in " + path);
        return;
      }
      parts[t].push_back(std::move(*e));
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < tasks; ++t) {
      try {
        workers.emplace_back(run, t);
      } catch (const std::system_error&) {
        run(t);  // no thread to be had: decode here instead
      }
    }
    run(0);
  }
  for (std::size_t t = 0; t < tasks; ++t) {
    if (errors[t]) return Fail(*errors[t]);
  }
  for (auto& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  return {};
}

// Reads one log file line by line, handing each block of decoded events to
// sink in file order while they are still warm in the cache. A last line
// without line feed that does not decode is a write cut short by a crash: it
// is cut off the file so the log stays appendable. A last line that decodes
// but lacks its line feed gets one, so the next append starts a line of its
// own. On error, what sink already took is of no use.
// sink also gets an estimate of the events still to come after the block.
using eventSink = std::function<void(std::vector<Event>& block, std::size_t moreExpected)>;

Result<void> loadEventsFromFile(const std::string& path, const eventSink& sink) {
  ASSIGN_OR_RETURN(fs::UniqueFd owner, fs::Open(path, O_RDONLY), "open events");
  const int fd = owner.get();
  struct stat st {};
  const std::size_t fileSize = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;

  auto tooLong = [&path] {
    return Fail(Error::New("event line longer than " + std::to_string(kMaxLine) + " bytes in " + path)
                    .Wrap("scan events"));
  };

  std::vector<Event> out;  // the current block
  readBuffer buf;
  std::size_t bufOffset = 0;  // file offset of the buffer's first byte
  std::optional<std::size_t> tornAt;
  bool missingNewline = false;
  std::size_t chunk = kInitialLineBuffer;
  for (bool eof = false; !eof;) {
    std::size_t old = buf.size();
    ssize_t n = ::read(fd, buf.grow(chunk), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path).Wrap("scan events"));
    }
    buf.added(static_cast<std::size_t>(n));
    eof = n == 0;
    chunk = std::min(chunk * 2, kReadChunk);

    // Whole lines so far; only the bytes just read can hold a new line feed.
    std::string_view fresh = buf.view(old, buf.size() - old);
    auto lastNL = fresh.rfind('\n');
    std::size_t complete = lastNL == std::string_view::npos ? 0 : old + lastNL + 1;
    std::vector<std::string_view> lines;
    bool overLimit = false;
    for (std::size_t p = 0; p < complete;) {
      std::size_t nl = buf.view(0, complete).find('\n', p);
      if (nl - p > kMaxLine) {
        overLimit = true;
        break;
      }
      if (auto c = contentOf(buf.view(p, nl - p))) lines.push_back(*c);
      p = nl + 1;
    }
    RETURN_IF_ERROR_RAW(decodeLines(lines, path, out));
    if (overLimit || buf.size() - complete > kMaxLine) return tooLong();
    if (eof && complete < buf.size()) {
      if (auto c = contentOf(buf.view(complete, buf.size() - complete))) {
        auto e = DecodeEvent(*c);
        if (e) {
          out.push_back(std::move(*e));
          missingNewline = true;
        } else {
          tornAt = bufOffset + complete;
        }
      } else {
        // A blank unterminated tail still needs its line feed, or the next
        // append would be glued onto it.
        missingNewline = true;
      }
    }
    buf.dropFront(complete);
    const std::size_t blockBytes = complete;
    bufOffset += complete;
    if (!out.empty()) {
      std::size_t more = 0;
      if (blockBytes > 0 && fileSize > bufOffset) more = out.size() * ((fileSize - bufOffset) / blockBytes + 1);
      sink(out, more);
      out.clear();
    }
  }

  if (tornAt) {
    if (::truncate(path.c_str(), static_cast<off_t>(*tornAt)) != 0) {
      return Fail(Error::FromErrno(errno, "truncate", path).Wrap("drop torn event line"));
    }
    platform::log::Print("syncstate: dropped a torn last line of " + path);
  } else if (missingNewline) {
    ASSIGN_OR_RETURN(fs::UniqueFd wfd, fs::Open(path, O_WRONLY | O_APPEND), "end last event line");
    RETURN_IF_ERROR(fs::WriteAll(wfd.get(), "\n", path), "end last event line");
  }
  return {};
}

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
  m->storedPath_ = fs::Join(m->basePath_, "stored.json");
  m->recordsPath_ = m->basePath_;
  if (auto r = m->loadStored(); !r) {
    m->storedPath_.clear();  // no checkpoint over marks that did not load
    return Fail(r.error());
  }
  Manager* raw = m.get();
  m->checkpointer_ = std::jthread([raw](std::stop_token stop) { raw->checkpointLoop(std::move(stop)); });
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

Result<void> Manager::loadEvents() {
  ASSIGN_OR_RETURN(auto names, fs::ReadDirNames(eventsDir_), "read events dir");
  for (const auto& name : names) {
    std::string path = fs::Join(eventsDir_, name);
    if (fs::IsDir(path)) continue;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot) != ".jsonl") continue;
    auto take = [this](std::vector<Event>& events, std::size_t moreExpected) {
      DomainState* s = nullptr;
      domainLog* log = nullptr;
      const std::string* current = nullptr;
      for (auto& e : events) {
        if (current == nullptr || *current != e.Domain) {
          s = &state_[e.Domain];
          log = &events_[e.Domain];
          if (log->events.capacity() == 0) {
            // Most files hold one domain: size for the rest of the file at once.
            log->events.reserve(events.size() + moreExpected);
          }
        }
        s->LocalLamport = std::max(s->LocalLamport, e.Lamport);
        s->LastAppliedLamport = std::max(s->LastAppliedLamport, e.Lamport);
        log->events.push_back(std::move(e));
        current = &log->events.back().Domain;
      }
    };
    RETURN_IF_ERROR_RAW(loadEventsFromFile(path, take));
  }
  for (auto& [domain, log] : events_) {
    if (!std::is_sorted(log.events.begin(), log.events.end(), EventLess)) {
      std::sort(log.events.begin(), log.events.end(), EventLess);
    }
    indexLoaded(log);
  }
  return {};
}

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
    ASSIGN_OR_RETURN(auto members, json::ParseTopLevelMembers(*data), "decode stored marks");
    for (const auto& [domain, v] : members) {
      if (v.is_uint64()) {
        marks[domain] = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        marks[domain] = static_cast<std::uint64_t>(v.get_int64());
      } else if (v.is_double() && v.get_double() >= 0) {
        marks[domain] = static_cast<std::uint64_t>(v.get_double());
      } else {
        return Fail(Error::New("stored mark of " + Quote(domain) + " is no count").Wrap("decode stored marks"));
      }
    }
  }
  checkpointedMarks_ = marks;
  for (const auto& [domain, log] : events_) {
    if (domain == kSystemDomain) continue;
    auto m = marks.find(domain);
    const std::uint64_t mark = m == marks.end() ? 0 : m->second;
    // The tail above the mark, newest event of each record last.
    auto first = std::partition_point(log.events.begin(), log.events.end(),
                                      [mark](const Event& e) { return e.Lamport <= mark; });
    std::unordered_map<targetKey, const Event*, internal::InlineTextHash<48>> newest;
    for (auto it = first; it != log.events.end(); ++it) {
      if (!it->RecordID.empty()) newest[targetOf(*it)] = &*it;
    }
    for (const auto& [target, e] : newest) {
      unstoredAtStart_.push_back(*e);
      unstored_[domain].insert(e->Lamport);
    }
  }
  SortEvents(unstoredAtStart_);
  return {};
}

void Manager::indexLoaded(domainLog& log) {
  auto buildSeen = [&log] {
    log.seen.Reserve(log.events.size());
    for (const Event& e : log.events) log.seen.Insert(e.UUID);
  };
  // The two indexes are independent: on a long log build them side by side.
  std::jthread seenBuilder;
  if (log.events.size() >= 4096) {
    try {
      seenBuilder = std::jthread(buildSeen);
    } catch (const std::system_error&) {
      // no thread to be had: built below
    }
  }
  log.newest.reserve(log.events.size());
  for (const Event& e : log.events) noteNewest(log, e);
  if (seenBuilder.joinable()) {
    seenBuilder.join();
  } else {
    buildSeen();
  }
}

const std::string* Manager::internNodeID(const std::string& id) {
  if (lastNodeID_ == nullptr || *lastNodeID_ != id) lastNodeID_ = &*nodeIDs_.insert(id).first;
  return lastNodeID_;
}

DomainState& Manager::ensureDomainStateLocked(const std::string& domain) { return state_[domain]; }

void Manager::insertEventLocked(Event e) {
  domainLog& log = events_[e.Domain];
  log.seen.Insert(e.UUID);
  noteNewest(log, e);
  auto& v = log.events;
  // New events nearly always sort last; the search covers the rest.
  if (v.empty() || !EventLess(e, v.back())) {
    v.push_back(std::move(e));
  } else {
    v.insert(std::upper_bound(v.begin(), v.end(), e, EventLess), std::move(e));
  }
}

void Manager::noteNewest(domainLog& log, const Event& e) {
  auto [it, inserted] = log.newest.try_emplace(targetOf(e));
  eventRef& held = it->second;
  if (inserted || posOf(held) < posOf(e)) {
    held.lamport = e.Lamport;
    held.nodeID = internNodeID(e.NodeID);
    held.uuid = internal::InlineText<36>(e.UUID);
  }
}

bool Manager::supersededLocked(const Event& e) const {
  auto it = events_.find(e.Domain);
  if (it == events_.end()) return false;
  const auto& newest = it->second.newest;
  auto n = newest.find(targetOf(e));
  return n != newest.end() && posOf(e) < posOf(n->second);
}

const Event* Manager::findLocked(const domainLog& log, const eventRef& ref) const {
  auto at = std::lower_bound(log.events.begin(), log.events.end(), posOf(ref),
                             [](const Event& e, const canonicalPos& p) { return posOf(e) < p; });
  if (at == log.events.end() || posOf(*at) != posOf(ref)) return nullptr;
  return &*at;
}

void Manager::noteArrivalLocked(domainLog& log, const Event& e) {
  eventRef ref;
  ref.lamport = e.Lamport;
  ref.nodeID = internNodeID(e.NodeID);
  ref.uuid = internal::InlineText<36>(e.UUID);
  log.arrived.emplace_back(++arrivals_, ref);
}

std::pair<std::vector<Event>, std::uint64_t> Manager::ArrivedSince(const std::string& domain, std::uint64_t after) {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  auto it = events_.find(domain);
  if (it != events_.end()) {
    const auto& arrived = it->second.arrived;
    auto from = std::partition_point(arrived.begin(), arrived.end(),
                                     [after](const auto& a) { return a.first <= after; });
    for (; from != arrived.end(); ++from) {
      if (const Event* e = findLocked(it->second, from->second)) out.push_back(*e);
    }
    SortEvents(out);
  }
  return {std::move(out), arrivals_};
}

std::vector<Event> Manager::recordEventsLocked(const std::string& domain) const {
  std::vector<Event> out;
  auto it = events_.find(domain);
  if (it == events_.end()) return out;
  for (const auto& [target, ref] : it->second.newest) {
    if (target.empty()) continue;
    if (const Event* e = findLocked(it->second, ref)) out.push_back(*e);
  }
  SortEvents(out);
  return out;
}

std::vector<Event> Manager::NewestPerTarget(const std::string& domain) {
  std::lock_guard lock(mu_);
  return recordEventsLocked(domain);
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
  return it != events_.end() && it->second.seen.Contains(uuid);
}

Result<void> Manager::persistStateLocked() { return writeStateLocked(state_); }

Result<void> Manager::writeStateLocked(const ClockMap& clocks) {
  json::Writer w;
  WriteClocks(w, clocks);
  return replaceFile(statePath_, json::Indent(w.str()), "write state tmp");
}

Result<std::shared_ptr<Manager::logFile>> Manager::logFileLocked(const std::string& domain) {
  std::string name = sanitizeDomain(domain) + ".jsonl";
  auto it = logFds_.find(name);
  if (it != logFds_.end()) return it->second;
  auto f = std::make_shared<logFile>();
  f->path = fs::Join(eventsDir_, name);
  ASSIGN_OR_RETURN(f->fd, fs::Open(f->path, O_WRONLY | O_APPEND | O_CREAT, fs::kSecretMode), "open events file");
  logFds_.emplace(std::move(name), f);
  return f;
}

Result<std::uint64_t> Manager::writeLine(const std::shared_ptr<logFile>& f, const Event& e) {
  ASSIGN_OR_RETURN(std::string line, EncodeEvent(e), "marshal event");
  line.push_back('\n');
  Result<void> w;
  {
    std::lock_guard lock(f->writeMu);
    w = fs::WriteAll(f->fd.get(), line, f->path);
    if (w) f->dirty.store(true, std::memory_order_release);
  }
  if (!w) return Fail(w.error().Wrap("append event"));
  // Numbered once written: a flush that starts later covers every line
  // numbered before it started.
  std::lock_guard lock(flushMu_);
  return ++writtenSeq_;
}

void Manager::dropLogLocked(const std::shared_ptr<logFile>& f) {
  // Reopen on the next append rather than trust a descriptor that failed.
  std::erase_if(logFds_, [&f](const auto& kv) { return kv.second == f; });
}

Result<std::uint64_t> Manager::appendEventLocked(const std::string& domain, const Event& e) {
  ASSIGN_OR_RETURN_RAW(std::shared_ptr<logFile> f, logFileLocked(domain));
  auto seq = writeLine(f, e);
  if (!seq) dropLogLocked(f);
  return seq;
}

Result<void> Manager::flushDirtyLogs() {
  std::vector<std::shared_ptr<logFile>> dirty;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : logFds_) {
      if (f->dirty.exchange(false, std::memory_order_acq_rel)) dirty.push_back(f);
    }
  }
  for (const auto& f : dirty) {
    if (auto r = fs::SyncData(f->fd.get(), f->path); !r) {
      f->dirty.store(true, std::memory_order_release);
      return Fail(r.error().Wrap("flush events"));
    }
  }
  return {};
}

Result<void> Manager::waitFlushed(std::uint64_t seq) {
  if (!fs::SyncEnabled()) return {};
  std::unique_lock lock(flushMu_);
  while (flushedSeq_ < seq) {
    if (flushError_ && seq > failedFrom_ && seq <= failedThrough_) return Fail(*flushError_);
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    flushing_ = true;
    const std::uint64_t from = flushedSeq_;
    const std::uint64_t through = writtenSeq_;
    lock.unlock();
    Result<void> r = flushDirtyLogs();
    lock.lock();
    flushing_ = false;
    if (r) {
      flushedSeq_ = std::max(flushedSeq_, through);
    } else {
      failedFrom_ = from;
      failedThrough_ = through;
      flushError_ = r.error();
    }
    flushed_.notify_all();
  }
  return {};
}

std::map<std::string, std::uint64_t> Manager::storedMarksLocked() const {
  std::map<std::string, std::uint64_t> marks;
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
  // Started before the process blocks its stop signals: they are not ours.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(wakeMu_);
  while (wake_.wait(lock, stop, [this] { return storedSinceCheckpoint_; })) {
    // Let the stores of a busy moment gather: one flush covers them all.
    const auto due = std::chrono::steady_clock::now() + kEvery;
    wake_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    storedSinceCheckpoint_ = false;
    lock.unlock();
    // A mark left behind only means more records stored again at start.
    if (auto r = CheckpointStored(); !r) platform::log::Print("syncstate: " + r.error().Message());
    lock.lock();
  }
}

void Manager::RecordStored(const Event& e) {
  {
    std::lock_guard lock(mu_);
    auto u = unstored_.find(e.Domain);
    if (u == unstored_.end()) return;
    if (auto at = u->second.find(e.Lamport); at != u->second.end()) u->second.erase(at);
  }
  std::lock_guard lock(wakeMu_);
  if (!std::exchange(storedSinceCheckpoint_, true)) wake_.notify_one();
}

void Manager::SetRecordsPath(std::string path) {
  std::lock_guard cp(checkpointMu_);
  recordsPath_ = std::move(path);
}

Result<void> Manager::CheckpointStored() {
  std::lock_guard cp(checkpointMu_);
  std::map<std::string, std::uint64_t> marks;
  {
    std::lock_guard lock(mu_);
    marks = storedMarksLocked();
  }
  if (marks == checkpointedMarks_) return {};
  // Every record counted in marks was written before this flush starts.
  RETURN_IF_ERROR(fs::SyncFileSystem(recordsPath_), "checkpoint stored marks: flush records");
  RETURN_IF_ERROR(writeStored(marks), "checkpoint stored marks");
  checkpointedMarks_ = std::move(marks);
  return {};
}

std::vector<Event> Manager::UnstoredRecordEvents() {
  std::lock_guard lock(mu_);
  return unstoredAtStart_;
}

void Manager::closeLogsLocked() { logFds_.clear(); }

Manager::~Manager() {
  if (checkpointer_.joinable()) {
    checkpointer_.request_stop();
    checkpointer_.join();
  }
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
  std::lock_guard cp(checkpointMu_);  // before mu_, as in CheckpointStored
  std::lock_guard lock(mu_);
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
  // Cursors into the peers' histories mean nothing against a new start.
  pullCursors_.clear();
  (void)::unlink(cursorsPath_.c_str());
  unstored_.clear();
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
  std::shared_ptr<logFile> f;
  {
    // Only the clock and memory under the lock: the write and the flush
    // run beside other writers'. The clocks need no file of their own: a
    // start reads them back from the logs.
    std::lock_guard lock(mu_);
    DomainState& s = ensureDomainStateLocked(e.Domain);
    // Never issue a clock the log reader would refuse at the next start.
    if (s.LocalLamport >= kMaxLamport) return Fail(Error::New("domain " + e.Domain + ": clock exhausted"));
    std::uint64_t next = s.LocalLamport + 1;
    s.LocalLamport = next;
    s.LastAppliedLamport = next;
    e.Lamport = next;
    insertEventLocked(e);
    noteArrivalLocked(events_[e.Domain], e);
    ASSIGN_OR_RETURN_RAW(f, logFileLocked(e.Domain));
    if (recordFollows) unstored_[e.Domain].insert(next);
  }
  auto seq = writeLine(f, e);
  if (!seq) {
    std::lock_guard lock(mu_);
    dropLogLocked(f);
    if (recordFollows) {
      auto& u = unstored_[e.Domain];
      if (auto at = u.find(e.Lamport); at != u.end()) u.erase(at);
    }
    return Fail(seq.error());
  }
  RETURN_IF_ERROR_RAW(waitFlushed(*seq));
  auto& appended = platform::metrics::Stores();
  (AppFromDomain(e.Domain).second ? appended.eventsAppendedApp : appended.eventsAppendedSystem).Add();
  signal_.Notify();
  return e;
}

Result<DomainState> Manager::ApplyRemoteEvents(const std::string& domain, const std::vector<Event>& incoming,
                                               const ApplyFunc& apply) {
  if (!apply) return Fail(Error::New("apply callback is required"));
  std::vector<Event> kept;
  for (const auto& e : incoming) {
    if (e.Domain == domain) kept.push_back(e);
  }
  SortEvents(kept);
  {
    // A UUID counts once; its first copy in canonical order is the one taken.
    internal::UUIDSet batchSeen;
    std::erase_if(kept, [&batchSeen](const Event& e) {
      if (batchSeen.Contains(e.UUID)) return true;
      batchSeen.Insert(e.UUID);
      return false;
    });
  }
  const bool appDomain = domain != kSystemDomain;

  // One batch per domain at a time, so that no event is applied twice and
  // the clocks are never computed from a value another batch has moved.
  auto guard = applyGuard(domain);
  std::lock_guard domainLock(*guard);

  std::uint64_t highest = 0;
  for (const Event& e : kept) highest = std::max(highest, e.Lamport);
  bool takenIn = false;
  // Whatever the way out, what was taken in travels on.
  struct notifyOnExit {
    Signal& signal;
    const bool& taken;
    ~notifyOnExit() {
      if (taken) signal.Notify();
    }
  } notify{remoteSignal_, takenIn};

  // "state.json" is written once per batch, not after every logged event.
  // Until then the file holds the local clock the batch ends with, so that
  // after a crash the file merged with the logs gives the same clocks again.
  bool stateAhead = false;
  {
    std::lock_guard lock(mu_);
    const bool anyNew = std::any_of(kept.begin(), kept.end(), [&](const Event& e) {
      return e.Lamport != 0 && !wasSeenLocked(domain, e.UUID);
    });
    if (anyNew) {
      ClockMap ahead = state_;
      DomainState& a = ahead[domain];
      a.LocalLamport = std::max(a.LocalLamport, highest + 1);
      RETURN_IF_ERROR_RAW(writeStateLocked(ahead));
      stateAhead = true;
    }
  }

  std::uint64_t lastSeq = 0;  // of the batch's last logged line
  for (const Event& e : kept) {
    // The apply and the logging of one event are seen together or not at all.
    WriteGate::Scope gated(gate_);
    bool superseded = false;
    std::uint64_t localBefore = 0;
    {
      std::lock_guard lock(mu_);
      DomainState& s = ensureDomainStateLocked(domain);
      // Nothing is ever issued at 0: such an event (a snapshot of an empty
      // domain) stands before all history.
      if (e.Lamport == 0 || wasSeenLocked(domain, e.UUID)) continue;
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
        std::vector<Event> records;
        {
          std::lock_guard lock(mu_);
          records = recordEventsLocked(domain);
        }
        for (const auto& n : records) {
          applied = apply(n);
          if (!applied) break;
        }
      }
      if (!applied) {
        std::lock_guard lock(mu_);
        // Nothing of a failed event stays, unless a local append used it.
        DomainState& s = ensureDomainStateLocked(domain);
        if (s.LocalLamport == std::max(localBefore, e.Lamport)) s.LocalLamport = localBefore;
        if (stateAhead) (void)persistStateLocked();  // the apply error is the one to report
        return Fail(applied.error());
      }
    }
    std::lock_guard lock(mu_);
    // Read the clocks afresh: a local append may have run during apply.
    DomainState& s = ensureDomainStateLocked(domain);
    s.LocalLamport = std::max(s.LocalLamport, e.Lamport + 1);
    s.LastAppliedLamport = std::max(s.LastAppliedLamport, e.Lamport);
    insertEventLocked(e);
    noteArrivalLocked(events_[domain], e);
    takenIn = true;
    auto appended = appendEventLocked(domain, e);
    if (!appended) {
      if (stateAhead) (void)persistStateLocked();  // the log error is the one to report
      return Fail(appended.error());
    }
    lastSeq = *appended;
    (AppFromDomain(domain).second ? platform::metrics::Stores().eventsAppliedApp
               : platform::metrics::Stores().eventsAppliedSystem)
        .Add();
  }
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
    if (stateAhead) {
      RETURN_IF_ERROR_RAW(persistStateLocked());
    } else if (bumped) {
      (void)persistStateLocked();  // the bumped clock stays in memory either way
    }
  }
  return State(domain);
}

std::vector<Event> Manager::EventsSince(const std::string& domain, std::uint64_t after) {
  std::lock_guard lock(mu_);
  auto it = events_.find(domain);
  if (it == events_.end()) return {};
  const auto& v = it->second.events;
  auto first = std::partition_point(v.begin(), v.end(), [after](const Event& e) { return e.Lamport <= after; });
  return std::vector<Event>(first, v.end());
}

std::pair<std::vector<Event>, bool> Manager::EventsPage(const std::string& domain, const PageCursor& after,
                                                        std::size_t limit) {
  std::lock_guard lock(mu_);
  auto it = events_.find(domain);
  if (it == events_.end()) return {};
  const auto& v = it->second.events;
  const bool wholeLamport = after.nodeID.empty() && after.uuid.empty();
  auto first = std::partition_point(v.begin(), v.end(), [&](const Event& e) {
    if (e.Lamport != after.lamport) return e.Lamport < after.lamport;
    if (wholeLamport) return true;
    return std::tie(e.NodeID, e.UUID) <= std::tie(after.nodeID, after.uuid);
  });
  const std::size_t left = static_cast<std::size_t>(v.end() - first);
  const std::size_t n = std::min(left, limit);
  return {std::vector<Event>(first, first + static_cast<std::ptrdiff_t>(n)), left > n};
}

ClockMap Manager::Clocks() {
  std::lock_guard lock(mu_);
  return state_;
}

DomainState Manager::State(const std::string& domain) {
  std::lock_guard lock(mu_);
  return ensureDomainStateLocked(domain);
}

}  // namespace palimor::syncstate
