#include "feed/feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/scope/scope.h"

namespace palimor::feed {

namespace fs = platform::fs;
namespace json = platform::json;
namespace http = platform::http;

// Log file: a header line "<generation> <base>" (base: the position before
// the first line kept), then one line "<position> <event data>" per change.
// The generation changes whenever positions restart, so tokens of an
// earlier log never resume in a later one.

namespace {

constexpr std::string_view kHeartbeat = ": keep-alive\n\n";
// With no stream to see them, changes wait this long at most for their
// flush, so the feed's flushes stay few beside the event log's.
constexpr auto kQuietFlush = std::chrono::milliseconds(200);
// Past this much queued backlog a stream is ended once it is written; the
// client resumes from the last event it got.
constexpr std::size_t kBacklogChunk = 1 << 20;

std::string newGeneration() {
  std::string id = platform::random::NewUUID();
  std::string out;
  for (char c : id) {
    if (c != '-') out.push_back(c);
  }
  return out.substr(0, 16);
}

std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "<generation>-<position>"
std::optional<std::pair<std::string_view, std::uint64_t>> parseToken(std::string_view t) {
  auto dash = t.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto seq = parseUint(t.substr(dash + 1));
  if (!seq) return std::nullopt;
  return std::make_pair(t.substr(0, dash), *seq);
}

Error expired() { return Error::New(std::string(kErrTokenExpired), Kind::NotExist); }

}  // namespace

std::string Frame(std::string_view generation, std::uint64_t seq, std::string_view data) {
  std::string f;
  f.reserve(data.size() + generation.size() + 48);
  f.append("id: ").append(generation).push_back('-');
  f.append(std::to_string(seq));
  f.append("\nevent: change\ndata: ").append(data).append("\n\n");
  return f;
}

Result<std::unique_ptr<Hub>> Hub::New(std::string dir, Options opts) {
  RETURN_IF_ERROR(fs::MkdirAll(dir), "create feed dir");
  return std::unique_ptr<Hub>(new Hub(std::move(dir), opts));
}

Hub::~Hub() {
  std::jthread heartbeat, flusher;
  {
    std::lock_guard lock(stopMu_);
    heartbeat = std::move(heartbeat_);
    flusher = std::move(flusher_);
  }
  for (std::jthread* t : {&heartbeat, &flusher}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
  Flush();
  std::lock_guard lock(mu_);
  for (auto& [ns, log] : logs_) {
    std::lock_guard l(log->mu);
    for (auto& s : log->subs) s.stream->Close();
    log->fd.reset();
  }
}

std::string Hub::pathOf(std::string_view ns) const { return dir_ + "/" + std::string(ns) + ".log"; }

std::shared_ptr<Hub::nsLog> Hub::logFor(std::string_view ns) {
  std::lock_guard lock(mu_);
  auto it = logs_.find(ns);
  if (it == logs_.end()) {
    auto log = std::make_shared<nsLog>();
    log->ns = std::string(ns);
    it = logs_.emplace(std::string(ns), std::move(log)).first;
  }
  return it->second;
}

Result<void> Hub::startLocked(nsLog& log, std::string_view ns) {
  log.generation = newGeneration();
  ++log.resets;
  log.written = 0;
  log.pending.clear();
  log.lastSeq = 0;
  log.delivered = 0;
  log.entries.clear();
  log.bytes = 0;
  log.fileEntries = 0;
  return writeEmptyLocked(log, ns);
}

Result<void> Hub::loadLocked(nsLog& log, std::string_view ns) {
  const std::string path = pathOf(ns);
  auto text = fs::ReadFile(path);
  if (!text) {
    if (!text.error().Is(Kind::NotExist)) return Fail(text.error().Wrap("read feed log"));
    RETURN_IF_ERROR_RAW(startLocked(log, ns));
    log.loaded = true;
    return {};
  }
  std::string_view rest = *text;
  auto corrupt = [&](std::string_view why) -> Result<void> {
    // Only resuming is lost: clients holding old tokens reload.
    platform::log::Print("feed log " + path + ": " + std::string(why) + "; starting a new one");
    RETURN_IF_ERROR_RAW(startLocked(log, ns));
    log.loaded = true;
    return {};
  };
  std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return corrupt("no header");
  std::string_view header = rest.substr(0, eol);
  rest.remove_prefix(eol + 1);
  std::size_t sp = header.find(' ');
  if (sp == std::string_view::npos || sp == 0) return corrupt("bad header");
  auto base = parseUint(header.substr(sp + 1));
  if (!base) return corrupt("bad header");
  log.generation = std::string(header.substr(0, sp));
  log.lastSeq = *base;
  log.entries.clear();
  log.bytes = 0;
  std::size_t keep = eol + 1;  // bytes of whole lines
  while (!rest.empty()) {
    eol = rest.find('\n');
    if (eol == std::string_view::npos) break;  // cut short by a crash: dropped below
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    sp = line.find(' ');
    auto seq = sp == std::string_view::npos ? std::nullopt : parseUint(line.substr(0, sp));
    if (!seq || *seq != log.lastSeq + 1) return corrupt("bad line");
    std::string_view data = line.substr(sp + 1);
    auto v = json::Parse(data);
    const json::Value* coll = v && v->is_object() ? v->get_object().if_contains("collection") : nullptr;
    if (coll == nullptr || !coll->is_string()) return corrupt("bad line");
    log.entries.push_back({*seq, std::string(coll->get_string()), std::string(data)});
    log.bytes += data.size();
    log.lastSeq = *seq;
    keep += eol + 1;
  }
  log.fileEntries = log.entries.size();
  log.fileBytes = keep;
  if (keep != text->size() && ::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) {
    return Fail(Error::FromErrno(errno, "truncate", path).Wrap("read feed log"));
  }
  RETURN_IF_ERROR(openLocked(log, path), "read feed log");
  // What a restart finds on disk counts as flushed.
  log.durable = log.delivered = log.written = log.lastSeq;
  log.loaded = true;
  return {};
}

Result<void> Hub::openLocked(nsLog& log, const std::string& path) {
  ASSIGN_OR_RETURN_RAW(fs::UniqueFd fd, fs::Open(path, O_WRONLY | O_APPEND));
  log.fd = std::make_shared<fs::UniqueFd>(std::move(fd));
  return {};
}

Result<void> Hub::writeEmptyLocked(nsLog& log, std::string_view ns) {
  const std::string text = log.generation + " " + std::to_string(log.lastSeq) + "\n";
  const std::string path = pathOf(ns);
  log.fd.reset();
  RETURN_IF_ERROR(fs::WriteFileAtomic(path, text, fs::kFileMode), "write feed log");
  RETURN_IF_ERROR(openLocked(log, path), "write feed log");
  log.durable = log.written = log.lastSeq;
  log.pending.clear();
  log.fileEntries = 0;
  log.fileBytes = text.size();
  return {};
}

// The new file is written and flushed beside the old one while saves go on
// appending to the old; only its last few lines are written, and the file
// renamed, while saves wait to write. No flush of the old file runs
// meanwhile (flushMu), so nothing reaches a stream that the new file could
// lack: a crash at any point leaves the old file or the new one, whole.
Result<void> Hub::rewrite(nsLog& log) {
  std::string text;
  std::uint64_t base = 0, through = 0, resets = 0;
  {
    std::lock_guard lock(log.mu);
    if (!log.rewriteDue || !log.loaded || !log.fd) return {};
    // What the streams have not been sent yet stays.
    while (!log.entries.empty() && log.entries.front().seq <= log.delivered &&
           (log.entries.size() > opts_.retainEntries || log.bytes > opts_.retainBytes)) {
      log.bytes -= log.entries.front().data.size();
      log.entries.pop_front();
    }
    base = log.entries.empty() ? log.lastSeq : log.entries.front().seq - 1;
    resets = log.resets;
    text = log.generation + " " + std::to_string(base) + "\n";
  }
  // Due until done (saves meanwhile count lines of the old file); a failed
  // one is tried again at a later save.
  platform::ScopeExit done([&log] {
    std::lock_guard lock(log.mu);
    log.rewriteDue = false;
  });
  // Entries stay where they are while flushMu is held (a deque keeps its
  // elements in place as it grows), so only where they are is taken under
  // mu; their lines are made without it.
  std::vector<const entry*> taken;
  auto takeLocked = [&] {
    taken.clear();
    for (std::uint64_t seq = through + 1; seq <= log.lastSeq; ++seq) {
      taken.push_back(&log.entries[static_cast<std::size_t>(seq - base - 1)]);
    }
    through = log.lastSeq;
  };
  auto makeLines = [&] {
    for (const entry* e : taken) {
      text.append(std::to_string(e->seq)).push_back(' ');
      text.append(e->data).push_back('\n');
    }
  };
  through = base;
  const std::string path = pathOf(log.ns);
  const std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  ASSIGN_OR_RETURN(fs::UniqueFd out, fs::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, fs::kFileMode),
                   "rewrite feed log");
  bool replaced = false;
  platform::ScopeExit dropTmp([&] {
    if (!replaced) (void)::unlink(tmp.c_str());
  });
  std::uint64_t bytes = 0;
  auto writeText = [&]() -> Result<void> {
    RETURN_IF_ERROR(fs::WriteAll(out.get(), text, tmp), "rewrite feed log");
    bytes += text.size();
    text.clear();
    return {};
  };
  // Saves made meanwhile follow, a few rounds while there are many.
  constexpr std::uint64_t kLastLines = 64;
  for (int round = 0; round < 4; ++round) {
    {
      std::lock_guard lock(log.mu);
      if (log.resets != resets) return {};  // removed meanwhile
      if (round > 0 && log.lastSeq - through <= kLastLines) break;
      takeLocked();
    }
    makeLines();
    RETURN_IF_ERROR_RAW(writeText());
  }
  RETURN_IF_ERROR(fs::SyncData(out.get(), tmp), "rewrite feed log");

  // The last lines: saves wait for the file (not for any flush).
  std::string held;  // lines taken from pending, put back on failure
  {
    std::unique_lock lock(log.mu);
    log.writtenCv.wait(lock, [&] { return !log.writing; });
    if (log.resets != resets) return {};
    log.writing = true;
    held.swap(log.pending);
    takeLocked();
  }
  makeLines();
  Result<void> r = writeText();
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = Fail(Error::FromErrno(errno, "rename " + tmp, path).Wrap("rewrite feed log"));
  }
  {
    std::unique_lock lock(log.mu);
    log.writing = false;
    log.writtenCv.notify_all();
    if (!r) {
      log.pending.insert(0, held);
      // Saves meanwhile left their lines to this writer.
      writeOutLocked(lock, log, log.ns, kAllLines);
      return r;
    }
    replaced = true;
    log.fd = std::make_shared<fs::UniqueFd>(std::move(out));
    log.written = through;
    log.fileEntries = static_cast<std::size_t>(log.lastSeq - base);
    log.fileBytes = static_cast<std::size_t>(bytes) + log.pending.size();
    log.nameDirty = true;
    writeOutLocked(lock, log, log.ns, kAllLines);
  }
  if (auto d = fs::SyncDir(dir_); !d) return Fail(d.error().Wrap("rewrite feed log"));
  std::lock_guard lock(log.mu);
  log.nameDirty = false;
  return {};
}

bool Hub::flushOrRewrite(nsLog& log) {
  bool due = false;
  {
    std::lock_guard lock(log.mu);
    due = log.rewriteDue;
  }
  if (due) {
    // Sent first, so that the cut can drop them; the last lines of the new
    // file are flushed after it.
    (void)flushLog(log);
    std::lock_guard flush(log.flushMu);
    if (auto r = rewrite(log); !r) platform::log::Print("feed " + log.ns + ": " + r.error().Message());
  }
  return flushLog(log);
}

Result<void> Hub::Subscribe(std::string_view ns, std::string_view token, std::string_view collection,
                            const std::function<std::shared_ptr<http::Stream>()>& open) {
  auto log = logFor(ns);
  std::lock_guard lock(log->mu);
  if (!log->loaded) RETURN_IF_ERROR_RAW(loadLocked(*log, ns));
  std::size_t from = log->entries.size();  // index of the first entry to send
  if (!token.empty()) {
    auto t = parseToken(token);
    std::uint64_t base = log->entries.empty() ? log->lastSeq : log->entries.front().seq - 1;
    if (!t || t->first != log->generation || t->second > log->delivered || t->second < base) {
      return Fail(expired());
    }
    from = static_cast<std::size_t>(t->second - base);
  }
  std::shared_ptr<http::Stream> stream = open();
  startHeartbeat();
  for (std::size_t i = from; i < log->entries.size(); ++i) {
    const entry& e = log->entries[i];
    if (e.seq > log->delivered) break;  // sent to every stream once flushed
    if (!collection.empty() && e.collection != collection) continue;
    if (!stream->Send(Frame(log->generation, e.seq, e.data))) return {};
    if (stream->Queued() > kBacklogChunk) {
      stream->Close();
      return {};
    }
  }
  log->subs.push_back({std::move(stream), std::string(collection)});
  // Changes written but not yet flushed reach the new stream soon.
  if (log->delivered < log->written) queueFlush(log, true);
  return {};
}

std::size_t Hub::Subscribers() {
  std::vector<std::shared_ptr<nsLog>> logs;
  {
    std::lock_guard lock(mu_);
    for (auto& [ns, log] : logs_) logs.push_back(log);
  }
  std::size_t n = 0;
  for (auto& log : logs) {
    std::lock_guard lock(log->mu);
    for (auto& s : log->subs) n += s.stream->Closed() ? 0 : 1;
  }
  return n;
}

namespace {

// The data line of a change.
std::string changeData(std::string_view collection, std::string_view id, std::string_view compact) {
  json::Writer w;
  w.BeginObject();
  w.Key("collection");
  w.String(collection);
  w.Key("id");
  w.String(id);
  w.Key("record");
  w.Raw(compact);
  w.EndObject();
  return w.Take();
}

// What names the record in a data line: all before its "record" member. No
// string of the line holds that text (a quote in one is escaped).
std::string_view recordKey(std::string_view data) { return data.substr(0, data.find(",\"record\":")); }

}  // namespace

void Hub::Restore(std::string_view ns, const std::vector<Change>& changes) {
  if (changes.empty()) return;
  auto log = logFor(ns);
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(log->mu);
    if (!log->loaded) {
      if (auto r = loadLocked(*log, ns); !r) {
        platform::log::Print("feed " + std::string(ns) + ": " + r.error().Message());
        return;
      }
    }
    std::unordered_map<std::string_view, std::string_view> newest;  // record → its newest data line
    for (auto e = log->entries.rbegin(); e != log->entries.rend(); ++e) newest.try_emplace(recordKey(e->data), e->data);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      const std::string data = changeData(c.collection, c.record.ID, storage::MarshalRecord(c.record));
      auto it = newest.find(recordKey(data));
      if (it == newest.end() || it->second != data) missing.push_back(i);
    }
  }
  for (std::size_t i : missing) {
    const Change& c = changes[i];
    RecordSaved(ns, c.collection, c.record, storage::MarshalRecord(c.record));
  }
  if (!missing.empty()) {
    platform::log::Print("feed " + std::string(ns) + ": logged again " + std::to_string(missing.size()) +
                         " changes a stop may have cut short");
  }
}

void Hub::RecordSaved(std::string_view ns, std::string_view collection, const storage::Record& record,
                      std::string_view compact) {
  std::string data = changeData(collection, record.ID, compact);

  auto log = logFor(ns);
  bool watched = false;
  {
    std::unique_lock lock(log->mu);
    if (!log->loaded) {
      if (auto r = loadLocked(*log, ns); !r) {
        platform::log::Print("feed " + std::string(ns) + ": " + r.error().Message());
        return;
      }
    }
    const std::uint64_t seq = ++log->lastSeq;
    const std::size_t lineStart = log->pending.size();
    log->pending.append(std::to_string(seq)).push_back(' ');
    log->pending.append(data).push_back('\n');
    log->fileEntries++;
    log->fileBytes += log->pending.size() - lineStart;
    log->bytes += data.size();
    log->entries.push_back({seq, std::string(collection), std::move(data)});
    // The flusher cuts the file back, as saves go on.
    const bool rewrite = !log->rewriteDue && (log->fileEntries > 2 * opts_.retainEntries ||
                                              log->fileBytes > 2 * opts_.retainBytes);
    if (rewrite) log->rewriteDue = true;
    // The first save to find the file free writes every line waiting, also
    // those saved meanwhile; one that finds a writer there goes on, its line
    // in that writer's hands.
    if (!log->writing) writeOutLocked(lock, *log, ns, kAllLines);
    if (!fs::SyncEnabled() && !rewrite) return;
    watched = !log->subs.empty();
  }
  queueFlush(log, watched);
}

// Lines go to the file in batches: one writer at a time takes every line
// waiting and writes them outside the lock while the next ones gather.
// Returns once the line at seq is written (not flushed). With flushes off a
// line counts as durable once written, and reaches the streams then.
void Hub::writeOutLocked(std::unique_lock<std::mutex>& lock, nsLog& log, std::string_view ns, std::uint64_t seq) {
  const std::uint64_t resets = log.resets;
  while (log.written < std::min(seq, log.lastSeq) && log.resets == resets) {
    if (log.writing) {
      log.writtenCv.wait(lock);
      continue;
    }
    log.writing = true;
    std::string chunk;
    chunk.swap(log.pending);
    const std::uint64_t through = log.lastSeq;
    std::shared_ptr<fs::UniqueFd> fd = log.fd;
    lock.unlock();
    Result<void> r;
    if (fd) r = fs::WriteAll(fd->get(), chunk, pathOf(ns));
    lock.lock();
    if (!r) platform::log::Print("feed " + std::string(ns) + ": append: " + r.error().Message());
    log.writing = false;
    // A removal meanwhile started the positions over.
    if (log.resets == resets) log.written = std::max(log.written, through);
    if (!fs::SyncEnabled()) {
      log.durable = std::max(log.durable, log.written);
      deliverLocked(log);
    }
    log.writtenCv.notify_all();
  }
}

// The change is on disk before a stream sees it, so a token handed out is
// never issued again for another change after a power loss. False when the
// flush failed.
bool Hub::flushLog(nsLog& log) {
  std::lock_guard flush(log.flushMu);
  std::shared_ptr<fs::UniqueFd> fd;
  std::uint64_t target, resets;
  bool nameDirty = false;
  {
    std::unique_lock lock(log.mu);
    writeOutLocked(lock, log, log.ns, kAllLines);
    if (!log.fd) {
      log.durable = std::max(log.durable, log.written);
      deliverLocked(log);
      return true;
    }
    if (log.durable >= log.written) {
      deliverLocked(log);
      return true;
    }
    fd = log.fd;
    target = log.written;
    resets = log.resets;
    nameDirty = log.nameDirty;
  }
  if (auto r = fs::SyncData(fd->get(), pathOf(log.ns)); !r) {
    platform::log::Print("feed " + log.ns + ": " + r.error().Message());
    return false;
  }
  // A rewrite whose rename is not yet known flushed.
  if (nameDirty) {
    if (auto r = fs::SyncDir(dir_); !r) {
      platform::log::Print("feed " + log.ns + ": " + r.error().Message());
      return false;
    }
  }
  std::lock_guard lock(log.mu);
  if (nameDirty) log.nameDirty = false;
  // A namespace removed meanwhile started its positions over.
  if (log.resets == resets) log.durable = std::max(log.durable, target);
  deliverLocked(log);
  return true;
}

void Hub::Flush() {
  std::vector<std::shared_ptr<nsLog>> logs;
  {
    std::lock_guard lock(mu_);
    for (auto& [ns, log] : logs_) logs.push_back(log);
  }
  for (auto& log : logs) (void)flushOrRewrite(*log);
}

void Hub::WriteOut() {
  std::vector<std::shared_ptr<nsLog>> logs;
  {
    std::lock_guard lock(mu_);
    for (auto& [ns, log] : logs_) logs.push_back(log);
  }
  for (auto& log : logs) {
    std::unique_lock lock(log->mu);
    writeOutLocked(lock, *log, log->ns, kAllLines);
  }
}

// Started by the first save, not at construction, for the same reason as
// the heartbeat.
void Hub::queueFlush(const std::shared_ptr<nsLog>& log, bool soon) {
  std::call_once(flusherOnce_, [this] {
    std::lock_guard lock(stopMu_);
    flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
  });
  bool wake = false;
  {
    std::lock_guard lock(queueMu_);
    // The flusher waits for a first log, or out a quiet while that a
    // watched log cuts short; otherwise it comes back for the queue itself.
    if (std::find(unflushed_.begin(), unflushed_.end(), log) == unflushed_.end()) {
      wake = unflushed_.empty();
      unflushed_.push_back(log);
    }
    if (soon && !soon_) wake = soon_ = true;
  }
  if (wake) queueCv_.notify_one();
}

// One flush per log at a time: changes saved while it runs share the next.
void Hub::flushLoop(std::stop_token stop) {
  std::unique_lock lock(queueMu_);
  while (queueCv_.wait(lock, stop, [this] { return !unflushed_.empty(); })) {
    // Nobody watches: the changes of a while share one flush. The
    // destructor flushes what a stop leaves.
    if (!soon_) queueCv_.wait_for(lock, stop, kQuietFlush, [this] { return soon_; });
    if (stop.stop_requested()) return;
    std::vector<std::shared_ptr<nsLog>> logs;
    logs.swap(unflushed_);
    soon_ = false;
    lock.unlock();
    std::vector<std::shared_ptr<nsLog>> failed;
    for (auto& log : logs) {
      if (!flushOrRewrite(*log)) failed.push_back(log);
    }
    lock.lock();
    if (failed.empty()) continue;
    // Tried again a while later; streams wait for the flush meanwhile.
    for (auto& log : failed) {
      if (std::find(unflushed_.begin(), unflushed_.end(), log) == unflushed_.end()) unflushed_.push_back(log);
    }
    queueCv_.wait_for(lock, stop, kQuietFlush, [] { return false; });
  }
}

void Hub::deliverLocked(nsLog& log) {
  if (log.delivered >= log.durable) return;
  if (log.subs.empty()) {
    log.delivered = log.durable;
    return;
  }
  const std::uint64_t pending = log.lastSeq - log.delivered;
  std::size_t i = pending > log.entries.size() ? 0 : log.entries.size() - pending;
  for (; i < log.entries.size() && log.entries[i].seq <= log.durable; ++i) {
    const entry& e = log.entries[i];
    if (e.seq <= log.delivered) continue;
    const std::string frame = Frame(log.generation, e.seq, e.data);
    std::erase_if(log.subs, [&](const subscriber& s) {
      if (!s.collection.empty() && s.collection != e.collection) return s.stream->Closed();
      return !s.stream->Send(frame);
    });
  }
  log.delivered = log.durable;
}

void Hub::NamespaceRemoved(std::string_view ns) {
  auto log = logFor(ns);
  std::lock_guard flush(log->flushMu);  // a rewrite reads entries under it
  std::lock_guard lock(log->mu);
  // Positions start over: open streams end, and their clients, resuming
  // with a token of the old log, are told to reload.
  for (auto& s : log->subs) s.stream->Close();
  log->subs.clear();
  log->fd.reset();
  ::unlink(pathOf(ns).c_str());
  log->loaded = false;
  log->entries.clear();
  log->bytes = 0;
  log->lastSeq = log->durable = log->delivered = log->written = 0;
  log->pending.clear();
  ++log->resets;
  log->writtenCv.notify_all();
}

// Started by the first stream, not at construction: a thread made before
// the process blocks its stop signals could be the one they are delivered to.
void Hub::startHeartbeat() {
  std::lock_guard lock(stopMu_);
  if (heartbeat_.joinable()) return;
  heartbeat_ = std::jthread([this](std::stop_token stop) { heartbeatLoop(stop); });
}

void Hub::heartbeatLoop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(stopMu_);
      stopCv_.wait_for(lock, stop, opts_.heartbeat, [] { return false; });
      if (stop.stop_requested()) return;
    }
    std::vector<std::shared_ptr<nsLog>> logs;
    {
      std::lock_guard lock(mu_);
      for (auto& [ns, log] : logs_) logs.push_back(log);
    }
    for (auto& log : logs) {
      std::lock_guard lock(log->mu);
      std::erase_if(log->subs, [](const subscriber& s) { return !s.stream->Send(kHeartbeat); });
    }
  }
}

}  // namespace palimor::feed
